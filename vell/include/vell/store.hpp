// A concurrent map from Identifier to shared Value.
//
// A fixed array of shards, chosen once per process as the smallest power of two
// at least four times the processors available to the process; each shard is a
// reader-writer lock over its own hash table. Keys hash with SipHash-1-3 under a
// pair of keys fixed per store (drawn per thread from the OS random source, k0
// raised by one for every new store made on that thread). An identifier is
// hashed at most once per operation, and the shard reuses that hash; a name in
// a tree node is hashed once per store, its NameCache keeping the hash and
// then the place of its entry (name_cache.hpp). A lock is held for one lookup,
// one insertion or one run of a counter's steps only, never while a value is
// released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vell/identifier.hpp"
#include "vell/name_cache.hpp"
#include "vell/value.hpp"

namespace vell {

class ReaderCounts;

class Store {
 public:
  // Running out of memory for the shard array or the locks' reader counts ends
  // the process.
  Store() noexcept;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new reference to the bound value, or an empty ValueRef when `id` is unbound.
  ValueRef find(const Identifier& id) const;

  // A binding as read() gives it out: a Null, Boolean or Number is copied, so
  // that reading one raises and drops no count; a String, Vector or Function
  // is a new reference in `shared`. A reader that finds `shared` set uses it,
  // whatever its kind, and the copied payload otherwise.
  struct Reading {
    ValueRef shared;
    Value::Kind kind = Value::Kind::Null;
    bool boolean = false;
    Number number{};
  };

  // Fills `out`, whose `shared` must be empty, with the binding of `id` and
  // returns true, or returns false and leaves `out` as it was when `id` is
  // unbound. (Emptying `shared` here would release a value under the lock.)
  bool read(const Identifier& id, Reading& out) const;

  // Binds `id` to `value`; returns the value bound before, or an empty ValueRef.
  // The caller releases the returned value, outside the shard's lock. A
  // rebinding keeps the key already stored, so the borrowed form copies `id`
  // only when it adds an entry: a statement rebinding its name every time it
  // runs allocates nothing for the name.
  ValueRef insert(const Identifier& id, ValueRef value);
  ValueRef insert(Identifier&& id, ValueRef value);

  // find, read and insert for a name that keeps a NameCache beside it, as a
  // tree node does: the name's hash, and its entry's place once it is bound,
  // come from the cache when the cache is this store's and its tables' (see
  // name_cache.hpp), and the cache is refreshed when they do not. The results
  // are those of the forms without a cache.
  ValueRef find(const Identifier& id, const NameCache& cache) const;
  bool read(const Identifier& id, const NameCache& cache, Reading& out) const;
  ValueRef insert(const Identifier& id, const NameCache& cache, ValueRef value);

  // Rebinds `id`, whose cache this is, to `number` by writing the number into
  // the value bound now, and returns true, when the binding holds the only
  // reference to a Number and the calling thread made the last binding among
  // the names that share its shard; returns false, having changed nothing,
  // otherwise, an unbound name too (the caller then binds a new value, made
  // on its own thread, and writes that one over from then on). Nothing else
  // holds the value, so nobody sees it change: a rebinding that neither makes
  // nor frees a value. The cache is used and refreshed as by insert.
  bool assign_number(const Identifier& id, const NameCache& cache, const Number& number);
  // The same for a Boolean written over the Boolean the binding holds alone.
  bool assign_boolean(const Identifier& id, const NameCache& cache, bool value);

  // The same, but the number is changed by `step(number, context)` while the
  // binding's lock is held, so that reading the old number and writing the
  // new one are one step for every other thread; a step that returns false
  // has left the number as it was, and nothing changed. `step` must not use
  // the store.
  using NumberStep = bool (*)(Number& number, const void* context);
  bool step_number(const Identifier& id, const NameCache& cache, NumberStep step,
                   const void* context);

  // The same for a run of steps (a thread's steps on one name, one after the
  // other): `steps(number, context)` takes as many steps as it does, all under
  // the binding's lock, and returns how many; 0 when it took none, and then
  // nothing changed. The number is written whichever thread bound the name
  // last: a run writes it once for many steps, so the cache line of a value
  // another thread made costs little, where passing the binding back and
  // forth between threads would box a new value at every turn.
  using NumberSteps = std::size_t (*)(Number& number, const void* context);
  std::size_t step_number_run(const Identifier& id, const NameCache& cache, NumberSteps steps,
                              const void* context);

  // {S("x"): Number(Int(5)), ...}: shards in order, each under its shared lock.
  void fmt(std::string& out) const;

  // Calls `visit(value, context)` for every bound value, shards in order, each
  // under its shared lock, so `visit` must not use this store. A reference it
  // keeps stays valid until the binding is replaced or cleared.
  using ValueVisit = void (*)(const ValueRef& value, void* context);
  void for_each_value(ValueVisit visit, void* context) const;

  // Removes every binding. Each shard's table is taken out under its lock and
  // its values are released after the lock is given back, so a function
  // object's destructor may use the store again: it finds its own binding
  // gone, and what it binds meanwhile may or may not stay.
  void clear() noexcept;

  std::size_t shard_count() const noexcept;

  // The process-wide shard count, computed on first use.
  static std::size_t default_shard_count();

  // The shard count for `processors` available processors: the smallest power
  // of two at least eight times as many (none counts as one), at most 256.
  static std::size_t shard_count_for(std::size_t processors) noexcept;

  // The two SipHash keys of this store, fixed at its creation. Stores made one
  // after the other on one thread differ by one in k0.
  struct HashKeys {
    std::uint64_t k0;
    std::uint64_t k1;
    friend bool operator==(const HashKeys&, const HashKeys&) = default;
  };
  HashKeys hash_keys() const noexcept { return keys_; }

 private:
  struct Shard;
  Shard& shard_for(std::uint64_t hash) const noexcept;

  // The cache's hash, when the cache names one of this store's generations,
  // and otherwise the hash computed; `hit` tells which, `loaded` whether the
  // cache could be read at all.
  std::uint64_t hash_for(const Identifier& id, const NameCache& cache, NameCache::Snapshot& seen,
                         bool& loaded, bool& hit) const noexcept;
  template <class Guard, class Work>
  bool at_cached_place(const NameCache& cache, Work&& work) const;
  template <class Use>
  bool with_binding(const Identifier& id, const NameCache& cache, Use&& use) const;
  template <class Guard, class Work>
  std::uint32_t through_missed_cache(const Identifier& id, const NameCache& cache,
                                     Work&& work) const;
  template <class Use>
  bool with_binding_missed(const Identifier& id, const NameCache& cache, Use& use) const;
  ValueRef insert_missed(const Identifier& id, const NameCache& cache, ValueRef& value);
  // `one_step`: a single step, which only the thread that bound last in the
  // shard may write, waiting briefly for the lock; otherwise a run of steps
  // (step_number_run), written whoever bound last, waiting long.
  template <bool one_step, class Change>
  bool change_sole(const Identifier& id, const NameCache& cache, Change change);
  template <bool one_step, class Change>
  bool change_sole_missed(const Identifier& id, const NameCache& cache, Change change);

  HashKeys keys_;
  // This store's latest generation (name_cache.hpp): drawn when it is made and
  // again by every clear(), each shard taking it as it is emptied.
  std::atomic<std::uint64_t> generation_;
  std::size_t shard_count_;
  int shard_shift_;  // the shard is the top bits of the hash: hash >> shard_shift_
  std::unique_ptr<Shard[]> shards_;
  // The shared locks each thread holds on each shard, one row per thread.
  std::unique_ptr<ReaderCounts> readers_;
};

}  // namespace vell
