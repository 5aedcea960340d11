// The interpreter state: one flat, concurrent variable store.
#pragma once

#include <string>

#include "vell/identifier.hpp"
#include "vell/store.hpp"
#include "vell/value.hpp"

namespace vell {

class Machine {
 public:
  // An empty store with the process-wide shard count and fresh hash keys.
  Machine() = default;

  // A new reference to the value bound to `id`; faults with
  // "Value cannot be found: <id>" when it is unbound.
  ValueRef get(const Identifier& id) const;

  // Store::read of `id` into a fresh Reading; faults as get does when it is
  // unbound.
  Store::Reading read(const Identifier& id) const;

  // Machine { vars: {S("x"): Number(Int(5))} }
  void fmt(std::string& out) const;

  Store vars;
};

}  // namespace vell
