// The interpreter state: one flat, concurrent variable store.
#pragma once

#include <string>
#include <utility>

#include "vell/identifier.hpp"
#include "vell/name_cache.hpp"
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

  // A new reference to the value bound to `id`, or an empty ValueRef when it
  // is unbound.
  ValueRef find(const Identifier& id) const { return store_.find(id); }

  // Binds `id` to `value` and returns the value bound before (or an empty
  // ValueRef), for the caller to release after the store's lock is given back.
  ValueRef bind(const Identifier& id, ValueRef value) {
    return store_.insert(id, std::move(value));
  }
  ValueRef bind(Identifier&& id, ValueRef value) {
    return store_.insert(std::move(id), std::move(value));
  }

  // The same for a name kept with its NameCache, as in a tree node (Store's
  // cached forms).
  ValueRef find(const Identifier& id, const NameCache& cache) const {
    return store_.find(id, cache);
  }
  bool read(const Identifier& id, const NameCache& cache, Store::Reading& out) const {
    return store_.read(id, cache, out);
  }
  ValueRef bind(const Identifier& id, const NameCache& cache, ValueRef value) {
    return store_.insert(id, cache, std::move(value));
  }
  // Store::assign_number: true when the number was written in place.
  bool assign_number(const Identifier& id, const NameCache& cache, const Number& number) {
    return store_.assign_number(id, cache, number);
  }
  // Store::assign_boolean: true when the Boolean was written in place.
  bool assign_boolean(const Identifier& id, const NameCache& cache, bool value) {
    return store_.assign_boolean(id, cache, value);
  }
  bool step_number(const Identifier& id, const NameCache& cache, Store::NumberStep step,
                   const void* context) {
    return store_.step_number(id, cache, step, context);
  }
  std::size_t step_number_run(const Identifier& id, const NameCache& cache,
                              Store::NumberSteps steps, const void* context) {
    return store_.step_number_run(id, cache, steps, context);
  }

  // Removes every binding (Store::clear).
  void clear() noexcept { store_.clear(); }

  // The bindings, for walks over them (visit_owned_functions) and diagnostics.
  const Store& store() const noexcept { return store_; }

  // Machine { vars: {S("x"): Number(Int(5))} }
  void fmt(std::string& out) const;

 private:
  Store store_;
};

}  // namespace vell
