#include "vell/value.hpp"

#include <algorithm>
#include <cstdint>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "box_cache.hpp"
#include "nesting_guard.hpp"
#include "poll_step.hpp"
#include "thread_state.hpp"
#include "vell/fault.hpp"
#include "vell/function.hpp"
#include "vell/nesting.hpp"
#include "vell/poll.hpp"
#include "vell/text.hpp"

namespace vell {
namespace {

// One lambda per alternative, so that a visit that forgets one does not compile.
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

// ---- freeing shared values ----

namespace {

// Whether destroying the value releases anything.
bool owns_resources(const Value& value) noexcept {
  static_assert(std::is_trivially_destructible_v<Value::Null> &&
                std::is_trivially_destructible_v<Value::Boolean> &&
                std::is_trivially_destructible_v<Value::Number>);
  const Value::Kind kind = value.kind();
  return kind != Value::Kind::Null && kind != Value::Kind::Boolean && kind != Value::Kind::Number;
}

}  // namespace

// Blocks come from the thread's cache of freed boxes when it has one
// (box_cache.hpp).
void* ValueRef::take_block() {
  return BoxCache::take<sizeof(Box)>();
}

void ValueRef::give_block(void* block) noexcept {
  BoxCache::give<sizeof(Box)>(block);
}

// Freeing a vector releases its elements, and an element freed by that
// releases its own: done by plain recursion, the deepest allowed vector would
// take one chain of destructor frames per level, which overflows the stack of
// an unoptimised build. So only the outermost release on a thread frees boxes;
// a box whose count reaches zero while that is under way is put on a list of
// the thread's and freed by the outermost loop after the box in hand, however
// deep the nesting.
//
// The list is threaded through the boxes themselves: a box whose count has
// reached zero is held by nobody else, so its count word is free to hold the
// next box. Nothing is allocated, and the thread-local state is trivially
// destructible, so a value released during thread exit is still freed.
//
// Destroying a Function runs the host's code, and that code may never come
// back to this frame: a coroutine that shares the thread's stack can be
// switched away inside it and never resumed. So while it runs the thread is
// marked as not draining: a release made meanwhile, by that code or by any
// other coroutine of the thread, is an outermost one and frees its boxes and
// whatever this loop still had on the list. Nothing waits on this frame.
void ValueRef::destroy(Box* box) noexcept {
  static_assert(sizeof(std::uintptr_t) <= sizeof(std::uint64_t));
  // A Null, Boolean or Number owns nothing and frees no other box, so its
  // block goes straight back, also while a drain is under way; most values
  // freed are numbers just computed.
  if (!owns_resources(box->value)) {
    BoxCache::give<sizeof(Box)>(box);
    return;
  }
  detail::ThreadState& thread = detail::t_thread;
  if (thread.draining) {
    box->refs.store(reinterpret_cast<std::uintptr_t>(thread.pending), std::memory_order_relaxed);
    thread.pending = box;
    return;
  }
  thread.draining = true;
  while (box != nullptr) {
    // Only boxes that own something get here and onto the list; destroying
    // one may put more boxes on the list.
    if (std::holds_alternative<Value::Function>(box->value.v)) [[unlikely]] {
      thread.draining = false;
      {
        // Host code, and a program it runs nests inside the levels held here.
        const HostCall host_call;
        box->~Box();
      }
      thread.draining = true;
    } else {
      if (Value::Vector* vector = std::get_if<Value::Vector>(&box->value.v)) {
        // The elements are let go here rather than by their destructors, so
        // that the blocks of those that own nothing (most are numbers) go
        // back inline, not through a call each; the others join the list.
        for (ValueRef& item : vector->items) {
          Box* const element = std::exchange(item.box_, nullptr);
          if (element == nullptr) continue;
          if (element->refs.load(std::memory_order_acquire) != 1 &&
              element->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            continue;
          }
          if (!owns_resources(element->value)) {
            BoxCache::give<sizeof(Box)>(element);
          } else {
            element->refs.store(reinterpret_cast<std::uintptr_t>(thread.pending),
                                std::memory_order_relaxed);
            thread.pending = element;
          }
        }
      }
      box->~Box();
    }
    BoxCache::give<sizeof(Box)>(box);
    box = static_cast<Box*>(thread.pending);
    if (box != nullptr) {
      thread.pending = reinterpret_cast<Box*>(
          static_cast<std::uintptr_t>(box->refs.load(std::memory_order_relaxed)));
    }
  }
  thread.draining = false;
}

// ---- building and destroying ----

namespace {

// Whether `value` equals itself under equal(): everything but a NaN, a
// Function and a vector holding either.
bool equals_itself(const Value& value) noexcept {
  switch (value.kind()) {
    case Value::Kind::Number: {
      const auto* f = std::get_if<Number::Float>(&std::get_if<Value::Number>(&value.v)->v);
      return f == nullptr || f->value == f->value;
    }
    case Value::Kind::Vector:
      return std::get_if<Value::Vector>(&value.v)->self_equal;
    case Value::Kind::Function:
      return false;
    case Value::Kind::Null:
    case Value::Kind::Boolean:
    case Value::Kind::String:
      break;
  }
  return true;
}

}  // namespace

Value Value::vector(std::vector<ValueRef> items) {
  std::uint32_t deepest = 0;
  bool self_equal = true;
  for (const ValueRef& item : items) {
    deepest = std::max(deepest, item->depth());
    self_equal = self_equal && equals_itself(*item);
  }
  const std::uint32_t depth = check_nesting(deepest + 1);
  return Value{Vector{std::move(items), depth, self_equal}};
}

Value Value::function(std::unique_ptr<VellFunction> f) {
  return Value{Function{std::move(f)}};
}

// Out of line because destroying a Function needs the complete VellFunction.
Value::~Value() = default;
Value& Value::operator=(Value&&) noexcept = default;

// ---- copying ----

Value Value::copy() const {
  return std::visit(Overloaded{
                        [](const Null&) { return Value::null(); },
                        [](const Boolean& b) { return Value::boolean(b.value); },
                        [](const String& s) { return Value::string(s.value); },
                        [](const Number& n) { return Value{n}; },
                        // The elements are shared, not copied; the depth
                        // and self-equality stay what they were when the
                        // vector was built.
                        [](const Vector& vec) {
                          return Value{Vector{vec.items, vec.depth, vec.self_equal}};
                        },
                        [](const Function& fn) { return Value::function(fn.f->clone_box()); },
                    },
                    v);
}

std::uint32_t Value::depth() const noexcept {
  const Vector* vec = std::get_if<Vector>(&v);
  return vec ? vec->depth : 0;
}

// ---- text forms ----

void Number::fmt(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Float& f) {
                   out += "Float(";
                   write_float(out, f.value);
                 },
                 [&](const Int& i) {
                   out += "Int(";
                   out += std::to_string(i.value);
                 },
             },
             v);
  out += ')';
}

void Value::fmt(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Null&) { out += "Null"; },
                 [&](const Boolean& b) { out += b.value ? "Boolean(true)" : "Boolean(false)"; },
                 [&](const String& s) {
                   out += "String(";
                   write_quoted(out, s.value);
                   out += ')';
                 },
                 [&](const Number& n) {
                   out += "Number(";
                   n.fmt(out);
                   out += ')';
                 },
                 [&](const Vector& vec) {
                   out += "Vector([";
                   for (std::size_t i = 0; i < vec.items.size(); ++i) {
                     if (i > 0) out += ", ";
                     vec.items[i]->fmt(out);
                   }
                   out += "])";
                 },
                 [&](const Function& fn) {
                   out += "Function(";
                   fn.f->fmt(out);
                   out += ')';
                 },
             },
             v);
}

// ---- equality ----

bool equal(const Number& left, const Number& right) noexcept {
  return std::visit(
      Overloaded{
          [](const Number::Int& l, const Number::Int& r) { return l.value == r.value; },
          // IEEE comparison: NaN equals nothing, 0.0 equals -0.0.
          [](const Number::Float& l, const Number::Float& r) { return l.value == r.value; },
          // An Int never equals a Float, whatever the values.
          [](const Number::Int&, const Number::Float&) { return false; },
          [](const Number::Float&, const Number::Int&) { return false; },
      },
      left.v, right.v);
}

namespace {

// The right operand must be of the left one's kind; anything else faults with
// the left kind's name.
template <class Kind>
const Kind& expect_other(const Value& right, const char* message,
                         std::source_location where = std::source_location::current()) {
  const Kind* other = std::get_if<Kind>(&right.v);
  if (other == nullptr) fault(message, where);
  return *other;
}

}  // namespace

bool equal(const Value& left, const Value& right) {
  return std::visit(
      Overloaded{
          [&](const Value::Null&) { return std::holds_alternative<Value::Null>(right.v); },
          [&](const Value::Boolean& l) {
            return l.value ==
                   expect_other<Value::Boolean>(right, "Expected other item to be Value::Boolean")
                       .value;
          },
          [&](const Value::String& l) {
            return l.value ==
                   expect_other<Value::String>(right, "Expected other item to be Value::String")
                       .value;
          },
          [&](const Value::Number& l) {
            return equal(
                l, expect_other<Value::Number>(right, "Expected other item to be Value::Number"));
          },
          [&](const Value::Vector& l) {
            const auto& r =
                expect_other<Value::Vector>(right, "Expected other item to be Value::Vector");
            // Lengths first: vectors of different lengths are unequal without
            // a look at any element, even one that could not be compared.
            if (l.items.size() != r.items.size()) return false;
            // The very same vector: the walk could only find every pair equal.
            if (&l == &r && l.self_equal) return true;
            // The first unequal pair decides; later pairs are never compared.
            // Vectors that share their parts can take exponential time in
            // their size: every pair is a step the host may stop.
            for (std::size_t i = 0; i < l.items.size(); ++i) {
              poll();
              if (!equal(*l.items[i], *r.items[i])) return false;
            }
            return true;
          },
          [&](const Value::Function&) -> bool {
            fault("Equality cannot be performed for Value::Fn");
          },
      },
      left.v);
}

}  // namespace vell
