// Values made inside the core, with the block taken inline.
//
// ValueRef::make and ValueRef::emplace take their block through a call, so
// that the public header does not carry the allocator; evaluation, which
// makes a value at nearly every node, takes it here from the thread's list
// without one (box_cache.hpp).
#pragma once

#include <utility>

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
};

}  // namespace vell
