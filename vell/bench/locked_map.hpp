// The store's rival in the benchmarks: one std::unordered_map behind one mutex.
//
// It offers the two operations the store's benchmark uses, with the store's
// signatures, so the same workload runs on both and the figures show what the
// sharding and the reader-writer locks buy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "vell/identifier.hpp"
#include "vell/value.hpp"

namespace vell::bench {

struct IdentifierHash {
  std::size_t operator()(const Identifier& id) const noexcept {
    if (const auto* u = std::get_if<Identifier::U>(&id.v)) {
      return std::hash<std::uint64_t>{}(u->value);
    }
    // Offset so that U(n) and an S whose hash happens to be n rarely collide.
    return ~std::hash<std::string_view>{}(std::get<Identifier::S>(id.v).value);
  }
};

class LockedMap {
 public:
  ValueRef find(const Identifier& id) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(id);
    return it == map_.end() ? ValueRef() : it->second;
  }

  // The replaced value is handed back and released by the caller, outside the
  // lock, as the store does.
  ValueRef insert(Identifier id, ValueRef value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(std::move(id), std::move(value));
    if (inserted) return ValueRef();
    // try_emplace leaves `value` untouched when the key exists.
    return std::exchange(it->second, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Identifier, ValueRef, IdentifierHash> map_;
};

}  // namespace vell::bench
