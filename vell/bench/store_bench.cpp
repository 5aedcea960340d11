// The store under threads: find and insert on the store of one Machine from 1 to 16
// threads, beside the same workload on one std::unordered_map behind one mutex.
// A third contender, "private", gives every thread a locked map of its own:
// nothing is shared, so its scaling is the most this machine allows the
// harness, the ceiling against which the other two are read.
//
// Mixes: read-heavy (95% find, 5% insert) and write-heavy (5% find, 95%
// insert). Keys: distinct (each thread its own 1,024 names) or shared (every
// thread the same 1,024 names). Every key starts bound to a value of its own,
// and each thread writes a value of its own, so the only reference counts that
// threads share are those that the workload itself shares. Times are wall
// clock; items per second is the throughput of all threads together.
//
// "rebind" is the store's share of a counter loop on one thread: look a name
// up, bind it again, as `x = x + 1` does; one item is the pair.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "locked_map.hpp"
#include "vell/identifier.hpp"
#include "vell/store.hpp"
#include "vell/value.hpp"

namespace {

using vell::Identifier;
using vell::ValueRef;

constexpr std::size_t kKeysPerSet = 1024;  // a power of two: the key index is a mask
constexpr int kMaxThreads = 16;

enum class Keys { kDistinct, kShared };

// Text and numbers appended in order. (Spelled out instead of "t" + std::to_string(n),
// which g++ 12 at -O2 flags with a false -Wrestrict.)
template <class... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  auto append = [&out](const auto& part) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += part;
    }
  };
  (append(parts), ...);
  return out;
}

std::vector<Identifier> key_set(const std::string& prefix) {
  std::vector<Identifier> keys;
  keys.reserve(kKeysPerSet);
  for (std::size_t i = 0; i < kKeysPerSet; ++i) {
    keys.push_back(Identifier::s(join(prefix, i)));
  }
  return keys;
}

// The key sets of each thread: its own for distinct keys, one for all when shared.
struct KeySets {
  explicit KeySets(Keys keys) {
    const int sets = keys == Keys::kDistinct ? kMaxThreads : 1;
    for (int t = 0; t < sets; ++t) per_thread.push_back(key_set(join("t", t, "k")));
  }
  const std::vector<Identifier>& of(int thread) const {
    return per_thread[per_thread.size() == 1 ? 0 : static_cast<std::size_t>(thread)];
  }
  std::vector<std::vector<Identifier>> per_thread;
};

enum class Placement { kOneMap, kMapPerThread };

// The populated maps of one contender and key sharing, built on first use and
// then reused by every thread count, so all runs see the same number of keys.
template <class Map>
struct Fixture {
  // Maps of their own on cache lines of their own: the private contender must
  // share nothing, not even a line holding two threads' locks.
  struct alignas(64) Slot {
    Map map;
  };

  Fixture(Keys k, Placement placement)
      : keys(k),
        count(placement == Placement::kOneMap ? 1 : kMaxThreads),
        slots(std::make_unique<Slot[]>(static_cast<std::size_t>(count))) {
    std::int64_t n = 0;
    for (std::size_t t = 0; t < keys.per_thread.size(); ++t) {
      Map& map = slots[count == 1 ? 0 : t].map;
      for (const Identifier& id : keys.per_thread[t]) {
        map.insert(id, ValueRef::make(vell::Value::integer(n++)));
      }
    }
  }
  Map& map_for(int thread) { return slots[count == 1 ? 0 : static_cast<std::size_t>(thread)].map; }

  KeySets keys;
  int count;
  std::unique_ptr<Slot[]> slots;
};

// One set of statics per map type and placement.
template <class Map, Placement placement>
Fixture<Map>& fixture(Keys keys) {
  // Magic statics: the first thread to arrive builds it, the others wait.
  static Fixture<Map> distinct(Keys::kDistinct, placement);
  static Fixture<Map> shared(Keys::kShared, placement);
  return keys == Keys::kDistinct ? distinct : shared;
}

std::uint64_t next(std::uint64_t& state) {
  // xorshift64*: cheap, and good enough to pick keys and operations.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

template <class Map, Placement placement>
void find_insert(benchmark::State& state, Keys sharing, unsigned find_percent) {
  Fixture<Map>& f = fixture<Map, placement>(sharing);
  const std::vector<Identifier>& keys = f.keys.of(state.thread_index());
  Map& map = f.map_for(state.thread_index());
  const ValueRef mine = ValueRef::make(vell::Value::integer(state.thread_index()));
  std::uint64_t rng = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(state.thread_index() + 1);
  for (auto _ : state) {
    const std::uint64_t r = next(rng);
    const Identifier& id = keys[r & (kKeysPerSet - 1)];
    if ((r >> 32) % 100 < find_percent) {
      ValueRef found = map.find(id);
      benchmark::DoNotOptimize(found);
    } else {
      ValueRef previous = map.insert(id, mine);
      benchmark::DoNotOptimize(previous);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Map, Placement placement>
void register_map(const char* map_name) {
  const struct {
    const char* name;
    unsigned find_percent;
  } mixes[] = {{"read95", 95}, {"write95", 5}};
  const struct {
    const char* name;
    Keys keys;
  } sharings[] = {{"distinct", Keys::kDistinct}, {"shared", Keys::kShared}};
  for (const auto& mix : mixes) {
    for (const auto& sharing : sharings) {
      // Maps of their own share no keys by construction.
      if (placement == Placement::kMapPerThread && sharing.keys == Keys::kShared) continue;
      const std::string name = join("store/", map_name, "/", mix.name, "/", sharing.name);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [keys = sharing.keys, percent = mix.find_percent](benchmark::State& st) {
            find_insert<Map, placement>(st, keys, percent);
          });
      b->UseRealTime();
      for (int threads = 1; threads <= kMaxThreads; threads *= 2) b->Threads(threads);
    }
  }
}

template <class Map>
void rebind(benchmark::State& state) {
  Map map;
  const Identifier id = Identifier::s("x");
  map.insert(id, ValueRef::make(vell::Value::integer(0)));
  const ValueRef next = ValueRef::make(vell::Value::integer(1));
  for (auto _ : state) {
    ValueRef found = map.find(id);
    benchmark::DoNotOptimize(found);
    ValueRef previous = map.insert(id, next);
    benchmark::DoNotOptimize(previous);
  }
  state.SetItemsProcessed(state.iterations());
}

bool register_all() {
  // Named like the others (store/<map>/<mix>/<keys>/real_time/threads:<n>),
  // which bench/run.py parses.
  benchmark::RegisterBenchmark("store/vell/rebind/one", rebind<vell::Store>)
      ->UseRealTime()
      ->Threads(1);
  benchmark::RegisterBenchmark("store/mutex/rebind/one", rebind<vell::bench::LockedMap>)
      ->UseRealTime()
      ->Threads(1);
  register_map<vell::Store, Placement::kOneMap>("vell");
  register_map<vell::bench::LockedMap, Placement::kOneMap>("mutex");
  register_map<vell::bench::LockedMap, Placement::kMapPerThread>("private");
  return true;
}

[[maybe_unused]] const bool registered = register_all();

}  // namespace
