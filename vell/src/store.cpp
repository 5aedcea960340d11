#include "vell/store.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "number.hpp"
#include "os_random.hpp"
#include "platform.hpp"
#include "reader_slots.hpp"
#include "rwlock.hpp"
#include "siphash.hpp"
#include "table.hpp"
#include "table_key.hpp"
#include "thread_state.hpp"
#include "value_boxes.hpp"

namespace vell {
namespace {

// The thread's key pair, drawn when the thread first makes a store. Every new
// store takes the current pair and raises k0, so stores made one after the
// other get different keys without drawing again.
Store::HashKeys take_thread_keys() noexcept {
  detail::ThreadState& thread = detail::t_thread;
  std::uint64_t(&keys)[2] = thread.hash_keys;
  if (!thread.hash_keys_drawn) {
    draw_random(keys);
    thread.hash_keys_drawn = true;
  }
  const Store::HashKeys taken{keys[0], keys[1]};
  ++keys[0];  // unsigned: wraps
  return taken;
}

// Generations for name caches, process-wide so that no two stores, and no
// two lifetimes of one store's tables, ever share one. 64 bits do not wrap in
// any process's life. 0 is left for an empty cache.
std::atomic<std::uint64_t> g_next_generation{1};

std::uint64_t new_generation() noexcept {
  return g_next_generation.fetch_add(1, std::memory_order_relaxed);
}

using table::Entry;
using table::Probe;
using table::Table;

}  // namespace

// Neighbouring shards sit on different cache lines so that one shard's lock
// traffic does not slow down threads working on the next.
struct alignas(kCacheLine) Store::Shard {
  RwLock lock;
  Table table;
  // The generation of this table's entries, set with the table under the
  // unique lock and read under either lock: a cached place is used only when
  // it was found in a table of this very generation.
  std::uint64_t generation = 0;
  // The thread that bound a value in this table last (its ThreadState),
  // written with every binding under the unique lock. Only that thread
  // writes a value over in place one step at a time (change_sole). A value
  // is boxed on the thread that makes it, beside that thread's other boxes:
  // threads each counting on a name of their own, whose first values one
  // thread made, would otherwise write into neighbouring boxes for ever and
  // pass one cache line between them at every step. Another thread's first
  // write boxes its value anew instead, on its own thread, and writes in
  // place from then on. A run of steps (step_number_run) writes in place
  // whoever bound last.
  const void* binder = nullptr;
};

// Threads on distinct names meet wherever two names share a shard, and the
// slowest pair sets the pace of a batch shared out between threads: with four
// shards a processor, eight threads' names shared one in six stores of ten,
// and the counter loops of eight threads ran 2.9 times one thread's; with
// eight a processor, in fewer than four of ten. Beyond that a store costs more to make
// and to read from than the rarer meetings save: each shard is a cache line,
// and each reading thread's counts another line per shard. The cap keeps a
// store on a large machine at 16 KiB of shards.
std::size_t Store::shard_count_for(std::size_t processors) noexcept {
  constexpr std::size_t kMostShards = 256;
  return std::min(kMostShards, std::bit_ceil(8 * (processors == 0 ? std::size_t{1} : processors)));
}

std::size_t Store::default_shard_count() {
  static const std::size_t count = shard_count_for(available_processors());
  return count;
}

// The shard array and the locks' reader counts are the only allocations;
// every table starts empty.
Store::Store() noexcept
    : keys_(take_thread_keys()),
      generation_(new_generation()),
      shard_count_(default_shard_count()),
      shard_shift_(64 - std::countr_zero(shard_count_)),
      shards_(new Shard[shard_count_]),
      readers_(std::make_unique<ReaderCounts>(shard_count_)) {
  static_assert(sizeof(Shard) == kCacheLine, "a shard is one cache line");
  const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < shard_count_; ++i) shards_[i].generation = generation;
}

Store::~Store() = default;

std::size_t Store::shard_count() const noexcept {
  return shard_count_;
}

// The top bits choose the shard; the table indexes by the low bits, so the two
// choices stay independent. Inline, or a position-independent build would call
// it out of line.
inline Store::Shard& Store::shard_for(std::uint64_t hash) const noexcept {
  return shards_[hash >> shard_shift_];
}

ValueRef Store::find(const Identifier& id) const {
  const std::uint64_t hash = hash_identifier(keys_.k0, keys_.k1, id);
  Shard& shard = shard_for(hash);
  const Probe probe(id);
  RwLock::SharedGuard guard(shard.lock, *readers_, hash >> shard_shift_);
  const ValueRef* value = shard.table.find(hash, probe);
  // The count is raised under the lock, so a concurrent rebinding cannot free
  // the value before the caller holds it.
  return value != nullptr ? *value : ValueRef();
}

bool Store::read(const Identifier& id, Reading& out) const {
  const std::uint64_t hash = hash_identifier(keys_.k0, keys_.k1, id);
  Shard& shard = shard_for(hash);
  const Probe probe(id);
  RwLock::SharedGuard guard(shard.lock, *readers_, hash >> shard_shift_);
  const ValueRef* value = shard.table.find(hash, probe);
  if (value == nullptr) return false;
  // Under the lock, like the count find() raises: a rebinding may free the
  // value as soon as the lock is given back.
  const Value& bound = **value;
  out.kind = bound.kind();
  if (const auto* number = std::get_if<Number>(&bound.v)) {
    out.number = *number;
  } else if (const auto* boolean = std::get_if<Value::Boolean>(&bound.v)) {
    out.boolean = boolean->value;
  } else if (!std::holds_alternative<Value::Null>(bound.v)) {
    out.shared = *value;
  }
  return true;
}

// Any generation of this store, not only the latest, would vouch for the
// hash, which depends on the keys alone; comparing with the latest is enough,
// since a cache that lags a clear() is refreshed by its next lookup. The
// shard's generation, checked under its lock, then decides on the place.
[[gnu::always_inline]] inline std::uint64_t Store::hash_for(const Identifier& id,
                                                            const NameCache& cache,
                                                            NameCache::Snapshot& seen, bool& loaded,
                                                            bool& hit) const noexcept {
  loaded = cache.load(seen);
  hit = loaded && seen.generation == generation_.load(std::memory_order_relaxed);
  return hit ? seen.hash : hash_identifier(keys_.k0, keys_.k1, id);
}

namespace {

// Whether a lookup that found `generation` and `place` (0: unbound) rewrites
// a cache it read as `seen` (`loaded` false: a writer was at it, left alone).
// One tree run on several stores can cache one of them only; were each to
// take the cache whenever it finds another's, two stores run alternately
// would rewrite it at every statement, and threads running one shared tree on
// stores of their own would fight over its cache line, which costs far more
// than the hashing saved. So the newest generation keeps it: an empty cache,
// or one of an older store or an older clear(), is taken at once (a store
// made where another died, or just cleared, has the newest); a newer one is
// taken only at every 1,024th such miss on a thread, so that a store that
// keeps running a tree after a newer store has stopped gets the cache back
// soon, while stores running side by side rewrite it rarely (at every 64th,
// eight threads on stores of their own still ran a shared tree at half the
// speed they had without the cache). A place is never
// replaced by a miss of the same generation: entries are not removed.
bool should_refresh(bool loaded, const NameCache::Snapshot& seen, std::uint64_t generation,
                    std::uint32_t place) noexcept {
  if (!loaded) return false;
  if (seen.generation == generation) return seen.place != place && place != 0;
  if (seen.generation < generation) return true;
  thread_local std::uint32_t misses = 0;
  return (++misses & 1023) == 0;
}

}  // namespace

// The fast path of every operation with a cache: a cached place of this
// store's latest generation and of the shard's is the entry itself, with no
// hash, no probe and no key compared. Runs `work(shard, entry)` under a
// `Guard` on the shard and returns true; returns false, having run nothing,
// when the cache knows no such place (the shard may have been cleared since:
// the caller then looks the name up, once the lock is given back). The
// callers keep everything else out of line, so that this path keeps few
// registers.
template <class Guard, class Work>
[[gnu::always_inline]] inline bool Store::at_cached_place(const NameCache& cache,
                                                          Work&& work) const {
  NameCache::Snapshot seen;
  if (!cache.load(seen) || seen.place == 0 ||
      seen.generation != generation_.load(std::memory_order_relaxed)) {
    return false;
  }
  const std::size_t column = seen.hash >> shard_shift_;
  Shard& shard = shards_[column];
  Guard guard(shard.lock, *readers_, column);
  if (shard.generation != seen.generation) return false;
  work(shard, shard.table.at_place(seen.place));
  return true;
}

// Calls `use(value)` under the shard's shared lock, with the value bound to
// `id` or nullptr, and returns whether it was bound.
template <class Use>
bool Store::with_binding(const Identifier& id, const NameCache& cache, Use&& use) const {
  if (at_cached_place<RwLock::SharedGuard>(
          cache, [&](const Shard&, Entry& entry) { use(&entry.value); })) {
    return true;
  }
  return with_binding_missed(id, cache, use);
}

// The cache is not this store's, or not of the shard's generation, or knows
// no place yet: the name is hashed (unless the cache vouches for the hash),
// `work(shard, hash, place)` runs on its shard under a `Guard`, and
// the cache is refreshed. The place `work` found (0: none) is returned. The
// missed lookup and the missed binding differ only in their guard and their
// operation on the shard.
template <class Guard, class Work>
[[gnu::always_inline]] inline std::uint32_t Store::through_missed_cache(const Identifier& id,
                                                                        const NameCache& cache,
                                                                        Work&& work) const {
  NameCache::Snapshot seen;
  bool loaded;
  bool hit;
  const std::uint64_t hash = hash_for(id, cache, seen, loaded, hit);
  const std::size_t column = hash >> shard_shift_;
  Shard& shard = shards_[column];
  std::uint32_t place = 0;
  std::uint64_t generation;
  {
    Guard guard(shard.lock, *readers_, column);
    generation = shard.generation;
    work(shard, hash, place);
  }
  // Written after the lock is given back. If the shard is cleared meanwhile
  // its generation moves on, and this cache is simply not used.
  if (should_refresh(loaded, seen, generation, place)) {
    cache.store(NameCache::Snapshot{generation, hash, place});
  }
  return place;
}

template <class Use>
[[gnu::noinline]] bool Store::with_binding_missed(const Identifier& id, const NameCache& cache,
                                                  Use& use) const {
  return through_missed_cache<RwLock::SharedGuard>(
             id, cache, [&](const Shard& shard, std::uint64_t hash, std::uint32_t& place) {
               use(shard.table.find(hash, Probe(id), place));
             }) != 0;
}

ValueRef Store::find(const Identifier& id, const NameCache& cache) const {
  ValueRef out;
  with_binding(id, cache, [&](const ValueRef* value) {
    if (value != nullptr) out = *value;
  });
  return out;
}

bool Store::read(const Identifier& id, const NameCache& cache, Reading& out) const {
  return with_binding(id, cache, [&](const ValueRef* value) {
    if (value == nullptr) return;
    const Value& bound = **value;
    out.kind = bound.kind();
    if (const auto* number = std::get_if<Number>(&bound.v)) {
      out.number = *number;
    } else if (const auto* boolean = std::get_if<Value::Boolean>(&bound.v)) {
      out.boolean = boolean->value;
    } else if (!std::holds_alternative<Value::Null>(bound.v)) {
      out.shared = *value;
    }
  });
}

// As with_binding: the cached place is rebound in place; everything else is
// out of line.
ValueRef Store::insert(const Identifier& id, const NameCache& cache, ValueRef value) {
  ValueRef previous;
  if (at_cached_place<RwLock::UniqueGuard>(cache, [&](Shard& shard, Entry& entry) {
        shard.binder = &detail::t_thread;
        previous = std::exchange(entry.value, std::move(value));
      })) {
    return previous;
  }
  return insert_missed(id, cache, value);
}

// Under the unique lock no reader is inside the shard, and a reader copies a
// number or a Boolean out under the shared lock only, so the write is seen by
// none of them. `change(ref)` is given the bound value's reference, and
// returns false when the value is not one it may write over
// (ValueBoxes::sole_number and sole_boolean decide that). A thread that did
// not bind last in the shard writes nothing over (Shard::binder). As in
// insert, every case but the cached place, the name unbound included, goes
// out of line.
namespace {

// The unique lock of a change in place (Store::change_sole's `one_step`).
template <bool one_step>
using Guard = std::conditional_t<one_step, RwLock::UniqueGuard, RwLock::RunGuard>;

}  // namespace

template <bool one_step, class Change>
bool Store::change_sole(const Identifier& id, const NameCache& cache, Change change) {
  bool changed = false;
  if (at_cached_place<Guard<one_step>>(cache, [&](const Shard& shard, Entry& entry) {
        changed = (!one_step || shard.binder == &detail::t_thread) && change(entry.value);
      })) {
    return changed;
  }
  return change_sole_missed<one_step>(id, cache, change);
}

// A tree run for the first time knows no place, and every node of it would
// otherwise bind a new value: the one it replaces then becomes the next one
// made, so that every second new node would bind again the value another
// thread made, next to that thread's other values.
template <bool one_step, class Change>
[[gnu::noinline]] bool Store::change_sole_missed(const Identifier& id, const NameCache& cache,
                                                 Change change) {
  bool changed = false;
  through_missed_cache<Guard<one_step>>(
      id, cache, [&](Shard& shard, std::uint64_t hash, std::uint32_t& place) {
        if (shard.table.find(hash, Probe(id), place) != nullptr &&
            (!one_step || shard.binder == &detail::t_thread)) {
          changed = change(shard.table.at_place(place).value);
        }
      });
  return changed;
}

bool Store::assign_number(const Identifier& id, const NameCache& cache, const Number& number) {
  return change_sole<true>(id, cache, [&number](ValueRef& value) {
    Number* const bound = ValueBoxes::sole_number(value);
    if (bound == nullptr) return false;
    put_number(*bound, number);
    return true;
  });
}

bool Store::assign_boolean(const Identifier& id, const NameCache& cache, bool boolean) {
  return change_sole<true>(id, cache, [boolean](ValueRef& value) {
    Value::Boolean* const bound = ValueBoxes::sole_boolean(value);
    if (bound == nullptr) return false;
    bound->value = boolean;
    return true;
  });
}

bool Store::step_number(const Identifier& id, const NameCache& cache, NumberStep step,
                        const void* context) {
  return change_sole<true>(id, cache, [step, context](ValueRef& value) {
    Number* const bound = ValueBoxes::sole_number(value);
    return bound != nullptr && step(*bound, context);
  });
}

std::size_t Store::step_number_run(const Identifier& id, const NameCache& cache, NumberSteps steps,
                                   const void* context) {
  std::size_t taken = 0;
  change_sole<false>(id, cache, [steps, context, &taken](ValueRef& value) {
    Number* const bound = ValueBoxes::sole_number(value);
    if (bound == nullptr) return false;
    taken = steps(*bound, context);
    return taken != 0;
  });
  return taken;
}

[[gnu::noinline]] ValueRef Store::insert_missed(const Identifier& id, const NameCache& cache,
                                                ValueRef& value) {
  ValueRef previous;
  through_missed_cache<RwLock::UniqueGuard>(
      id, cache, [&](Shard& shard, std::uint64_t hash, std::uint32_t& place) {
        previous = shard.table.insert(hash, Probe(id), value, place);
        shard.binder = &detail::t_thread;
      });
  // `value` is left with the caller, and released there with the lock given
  // back, when copying the key failed.
  return previous;
}

namespace {

// Both forms of Store::insert; the shard's type is deduced, being private.
template <class Shard>
ValueRef insert_locked(Shard& shard, const ReaderCounts& readers, std::size_t column,
                       std::uint64_t hash, const Identifier& id, ValueRef& value) {
  const Probe probe(id);
  RwLock::UniqueGuard guard(shard.lock, readers, column);
  ValueRef previous = shard.table.insert(hash, probe, value);
  shard.binder = &detail::t_thread;
  return previous;
}

}  // namespace

// The replaced value goes back to the caller, and a value that was not stored
// (when copying the key failed) is dropped, both with the lock already given
// back: releasing a value may free a function object, whose destructor runs
// code of its own. The table keeps keys in its own form, so an owned
// identifier is copied from like a borrowed one.
ValueRef Store::insert(const Identifier& id, ValueRef value) {
  const std::uint64_t hash = hash_identifier(keys_.k0, keys_.k1, id);
  return insert_locked(shard_for(hash), *readers_, hash >> shard_shift_, hash, id, value);
}

ValueRef Store::insert(Identifier&& id, ValueRef value) {
  const std::uint64_t hash = hash_identifier(keys_.k0, keys_.k1, id);
  return insert_locked(shard_for(hash), *readers_, hash >> shard_shift_, hash, id, value);
}

void Store::fmt(std::string& out) const {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    RwLock::SharedGuard guard(shards_[i].lock, *readers_, i);
    shards_[i].table.for_each([&](const Entry& entry) {
      if (!first) out += ", ";
      first = false;
      table::identifier_of(entry.key).fmt(out);
      out += ": ";
      entry.value->fmt(out);
    });
  }
  out += '}';
}

void Store::for_each_value(ValueVisit visit, void* context) const {
  for (std::size_t i = 0; i < shard_count_; ++i) {
    RwLock::SharedGuard guard(shards_[i].lock, *readers_, i);
    shards_[i].table.for_each([&](const Entry& entry) { visit(entry.value, context); });
  }
}

// The cleared shards take a new generation, so that no place cached in the
// tables taken out is used again.
void Store::clear() noexcept {
  const std::uint64_t generation = new_generation();
  generation_.store(generation, std::memory_order_relaxed);
  for (std::size_t i = 0; i < shard_count_; ++i) {
    Table taken;
    {
      RwLock::UniqueGuard guard(shards_[i].lock, *readers_, i);
      shards_[i].table.swap(taken);
      shards_[i].generation = generation;
    }
    // `taken` is destroyed here, with the lock given back.
  }
}

}  // namespace vell
