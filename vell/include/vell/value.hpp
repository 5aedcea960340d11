// Runtime values of the language.
//
// A `Value` is a tagged union; at run time it is always held through a
// `ValueRef`, a shared reference with an atomic count, and it never changes
// once it is shared (a Number held by one reference alone, a binding's, may be
// written over where nothing else can read it: Store::assign_number). Because
// shared values never change, a vector can never
// contain itself, so counting references frees everything.
//
// Variant order is the tag order and part of the design; Value::Kind and
// Number::Kind name it (kind.hpp):
//   Value:  0 Null, 1 Boolean, 2 String, 3 Number, 4 Vector, 5 Function
//   Number: 0 Float, 1 Int
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vell/kind.hpp"
// A Function value owns its function object, and destroying one (in the
// inline code below, when building a value throws) needs the complete type.
#include "vell/function.hpp"

namespace vell {

struct Value;

// A shared, counted reference to an immutable Value. The count lives beside the
// value in one block, from an allocator of the core's own that keeps freed
// blocks per thread for the next value. An empty ValueRef exists only as a
// moved-from or "no previous binding" state; no operation hands an empty one to
// the language.
class ValueRef {
 public:
  ValueRef() noexcept = default;
  static ValueRef make(Value value);
  // Constructs the value inside its box from `args` (an alternative, such as
  // Value::Boolean{true}), so that no temporary Value is moved from and then
  // destroyed out of line.
  template <class... Args>
  static ValueRef emplace(Args&&... args);

  ValueRef(const ValueRef& other) noexcept : box_(other.box_) { retain(); }
  ValueRef(ValueRef&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  ValueRef& operator=(const ValueRef& other) noexcept {
    ValueRef(other).swap(*this);
    return *this;
  }
  ValueRef& operator=(ValueRef&& other) noexcept {
    ValueRef(std::move(other)).swap(*this);
    return *this;
  }
  ~ValueRef() { release(); }

  void swap(ValueRef& other) noexcept { std::swap(box_, other.box_); }
  void reset() noexcept { ValueRef().swap(*this); }

  explicit operator bool() const noexcept { return box_ != nullptr; }
  const Value& operator*() const noexcept;
  const Value* operator->() const noexcept;
  const Value* get() const noexcept;

  // The number of references to the value; for tests and diagnostics only.
  std::uint64_t use_count() const noexcept;
  // True when both refer to the very same value object.
  bool same(const ValueRef& other) const noexcept { return box_ == other.box_; }

 private:
  struct Box;
  explicit ValueRef(Box* box) noexcept : box_(box) {}
  void retain() const noexcept;
  void release() noexcept;
  // A block for one Box, and its return unused (when building the value threw).
  static void* take_block();
  static void give_block(void* block) noexcept;
  // The value made from `args` in `block`, a block from the allocator.
  template <class... Args>
  static ValueRef build_in(void* block, Args&&... args);
  // Frees a box whose count reached zero, without recursion: see value.cpp.
  static void destroy(Box* box) noexcept;
  // The core's own way to make values, with the block taken inline.
  friend struct ValueBoxes;

  Box* box_ = nullptr;
};

struct Number {
  struct Float {
    double value;
  };
  struct Int {
    std::int64_t value;
  };
  std::variant<Float, Int> v;

  enum class Kind : std::uint8_t { Float, Int };
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }

  static Number floating(double value) { return Number{Float{value}}; }
  static Number integer(std::int64_t value) { return Number{Int{value}}; }

  // Division: integers truncate toward zero and fault on a zero divisor and on
  // the smallest integer divided by -1; anything with a Float is IEEE division.
  static Number div(const Number& left, const Number& right);

  void fmt(std::string& out) const;
};

static_assert(kind_names<decltype(Number::v), Number::Kind::Float, Number::Float> &&
              kind_names<decltype(Number::v), Number::Kind::Int, Number::Int> &&
              kind_is_last<decltype(Number::v), Number::Kind::Int>);

// Number equality: Int with Int by value, Float with Float by IEEE comparison,
// an Int never equals a Float.
bool equal(const Number& left, const Number& right) noexcept;

struct Value {
  struct Null {};
  struct Boolean {
    bool value;
  };
  struct String {
    std::string value;
  };
  using Number = vell::Number;
  struct Vector {
    std::vector<ValueRef> items;
    // Height of the nesting of vectors: 1 for a vector that holds no vector.
    std::uint32_t depth = 1;
    // Whether the vector equals itself: it holds, at any depth, no NaN (which
    // equals nothing) and no Function (which cannot be compared). Such a
    // vector compared with the very same vector is equal without a walk,
    // which for a vector that shares its parts could take exponential time.
    // False, the safe answer, unless vector() worked it out.
    bool self_equal = false;
  };
  struct Function {
    std::unique_ptr<VellFunction> f;
  };

  std::variant<Null, Boolean, String, Number, Vector, Function> v;

  enum class Kind : std::uint8_t { Null, Boolean, String, Number, Vector, Function };
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }

  static Value null() { return Value{Null{}}; }
  static Value boolean(bool value) { return Value{Boolean{value}}; }
  static Value string(std::string value) { return Value{String{std::move(value)}}; }
  static Value integer(std::int64_t value) { return Value{Number::integer(value)}; }
  static Value floating(double value) { return Value{Number::floating(value)}; }
  // Computes the nesting height, and whether the vector equals itself;
  // faults when the height would pass kMaxNesting.
  static Value vector(std::vector<ValueRef> items);
  static Value function(std::unique_ptr<VellFunction> f);

  Value() = default;
  template <class Alternative>
  requires std::is_constructible_v<decltype(v), Alternative&&>
  explicit Value(Alternative&& alternative) noexcept(
      std::is_nothrow_constructible_v<decltype(v), Alternative&&>)
      : v(std::forward<Alternative>(alternative)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept;  // out of line: destroys a Function
  Value(const Value&) = delete;        // copies go through copy(): a Function copy is a clone_box
  Value& operator=(const Value&) = delete;
  ~Value();

  // Copy by variant: payloads and string bytes are copied, a vector's
  // elements are shared (their counts raised), a function goes through clone_box.
  Value copy() const;

  // Nesting height of this value: a vector's depth, 0 for anything else.
  std::uint32_t depth() const noexcept;

  void fmt(std::string& out) const;
};

static_assert(kind_names<decltype(Value::v), Value::Kind::Null, Value::Null> &&
              kind_names<decltype(Value::v), Value::Kind::Boolean, Value::Boolean> &&
              kind_names<decltype(Value::v), Value::Kind::String, Value::String> &&
              kind_names<decltype(Value::v), Value::Kind::Number, Value::Number> &&
              kind_names<decltype(Value::v), Value::Kind::Vector, Value::Vector> &&
              kind_names<decltype(Value::v), Value::Kind::Function, Value::Function> &&
              kind_is_last<decltype(Value::v), Value::Kind::Function>);

// Value equality, decided by the left operand's variant. Faults on kinds that
// cannot be compared ("Expected other item to be Value::Boolean", ...) and for a
// Function on the left.
bool equal(const Value& left, const Value& right);

inline void fmt(const ValueRef& value, std::string& out) {
  value->fmt(out);
}

// ---- ValueRef, now that Value is complete ----

struct ValueRef::Box {
  explicit Box(Value&& v) noexcept : value(std::move(v)) {}
  template <class... Args>
  explicit Box(std::in_place_t,
               Args&&... args) noexcept(std::is_nothrow_constructible_v<Value, Args&&...>)
      : value(std::forward<Args>(args)...) {}
  std::atomic<std::uint64_t> refs{1};
  Value value;
};

// Box construction cannot throw: the value is moved in.
inline ValueRef ValueRef::make(Value value) {
  return ValueRef(new (take_block()) Box(std::move(value)));
}
template <class... Args>
inline ValueRef ValueRef::emplace(Args&&... args) {
  return build_in(take_block(), std::forward<Args>(args)...);
}
// A construction that can throw (copying a string, say) gives the block back.
template <class... Args>
inline ValueRef ValueRef::build_in(void* block, Args&&... args) {
  if constexpr (std::is_nothrow_constructible_v<Value, Args&&...>) {
    return ValueRef(new (block) Box(std::in_place, std::forward<Args>(args)...));
  } else {
    try {
      return ValueRef(new (block) Box(std::in_place, std::forward<Args>(args)...));
    } catch (...) {
      give_block(block);
      throw;
    }
  }
}
inline const Value& ValueRef::operator*() const noexcept {
  return box_->value;
}
inline const Value* ValueRef::operator->() const noexcept {
  return &box_->value;
}
inline const Value* ValueRef::get() const noexcept {
  return box_ ? &box_->value : nullptr;
}
inline std::uint64_t ValueRef::use_count() const noexcept {
  return box_ ? box_->refs.load(std::memory_order_relaxed) : 0;
}
inline void ValueRef::retain() const noexcept {
  if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void ValueRef::release() noexcept {
  // A count of 1 is this reference alone: no other holder exists to copy it
  // from, so the count cannot rise again and the value is freed without a
  // read-modify-write, which costs far more than the load. The acquire, on the
  // load or on the last decrement, makes every earlier holder's reads
  // happen-before the value is freed.
  if (box_ && (box_->refs.load(std::memory_order_acquire) == 1 ||
               box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    destroy(box_);
  }
  box_ = nullptr;
}

}  // namespace vell
