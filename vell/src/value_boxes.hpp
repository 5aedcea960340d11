// Values made inside the core, with the block taken inline.
//
// ValueRef::make and ValueRef::emplace take their block through a call, so
// that the public header does not carry the allocator; evaluation, which
// makes a value at nearly every node, takes it here from the thread's list
// without one (box_cache.hpp).
#pragma once

#include <atomic>
#include <utility>
#include <variant>

#include "box_cache.hpp"
#include "vell/value.hpp"

namespace vell {

struct ValueBoxes {
  using Box = ValueRef::Box;

  static ValueRef make(Value value) {
    return ValueRef(new (BoxCache::take<sizeof(Box)>()) Box(std::move(value)));
  }

  template <class... Args>
  static ValueRef emplace(Args&&... args) {
    return ValueRef::build_in(BoxCache::take<sizeof(Box)>(), std::forward<Args>(args)...);
  }

  // The Number that `ref` holds, when `ref` is the only reference to it, for
  // the caller to write over; nullptr otherwise. The caller makes sure that
  // nobody can read the value without a reference while it writes (the store
  // holds the binding's lock exclusively): then no other thread can see the
  // change, as a holder whose count has been dropped is done with the value
  // (the acquire load pairs with its release), and no holder can appear, as
  // the only reference to copy from is `ref`.
  static Number* sole_number(ValueRef& ref) noexcept { return sole<Number>(ref); }

  // The same for a Boolean.
  static Value::Boolean* sole_boolean(ValueRef& ref) noexcept { return sole<Value::Boolean>(ref); }

 private:
  template <class Payload>
  static Payload* sole(ValueRef& ref) noexcept {
    Box* const box = ref.box_;
    if (box->refs.load(std::memory_order_acquire) != 1) return nullptr;
    return std::get_if<Payload>(&box->value.v);
  }
};

}  // namespace vell
