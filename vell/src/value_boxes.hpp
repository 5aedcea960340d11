// Values made inside the core, with the block taken inline.
//
// ValueRef::make and ValueRef::emplace take their block through a call, so
// that the public header does not carry the allocator; evaluation, which
// makes a value at nearly every node, takes it here from the thread's list
// without one (box_cache.hpp).
#pragma once

#include <type_traits>
#include <utility>

#include "box_cache.hpp"
#include "vell/value.hpp"

namespace vell {

struct ValueBoxes {
  using Box = ValueRef::Box;

  static ValueRef make(Value value) {
    return ValueRef(new (BoxCache::take<sizeof(Box)>()) Box(std::move(value)));
  }

  // As ValueRef::emplace: a construction that can throw gives the block back.
  template <class... Args>
  static ValueRef emplace(Args&&... args) {
    void* const block = BoxCache::take<sizeof(Box)>();
    if constexpr (std::is_nothrow_constructible_v<Value, Args&&...>) {
      return ValueRef(new (block) Box(std::in_place, std::forward<Args>(args)...));
    } else {
      try {
        return ValueRef(new (block) Box(std::in_place, std::forward<Args>(args)...));
      } catch (...) {
        BoxCache::give<sizeof(Box)>(block);
        throw;
      }
    }
  }
};

}  // namespace vell
