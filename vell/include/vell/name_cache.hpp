// What a tree node remembers of its name's last lookup in a store: the name's
// hash under that store's keys and, once the name is bound there, the place of
// its entry, so that running the node again neither hashes the name nor probes
// the table.
//
// Only the store reads and writes it (Store's overloads that take one). A
// node may run on any number of stores, from any number of threads at once;
// the cache then holds one of them (mostly the newest: see should_refresh in
// store.cpp), and every other store finds it is not its own and looks the
// name up as if there were no cache.
//
// Why it cannot go stale. The cache is keyed by a generation, not by the
// store's address: a number drawn from one process-wide counter that is never
// reused, given to a store when it is made and again each time it is cleared.
// A generation names one store (so the hash was computed with its keys) and
// one lifetime of its tables. Within that lifetime entries never move (the
// table's blocks are never reallocated, growth rebuilds only the index) and
// are never removed, so a place found once stays the entry of that name. A
// store destroyed and another made at the same address, or a clear(), gives a
// new generation, and a cache that names an older one is not used.
//
// The four words are written and read as a sequence lock: a writer makes the
// sequence odd (taking it from an even value by compare-and-swap, so writers
// never mix their words; a writer that loses just leaves the cache alone),
// writes the other three and makes it even again; a reader takes the words
// only if it saw the same even sequence before and after them. Every word is
// an atomic, so there is no data race, and a torn set of words is never used.
#pragma once

#include <atomic>
#include <cstdint>

namespace vell {

class NameCache {
 public:
  NameCache() noexcept = default;
  // A copied or moved node starts with an empty cache: the cache belongs to
  // one node's one name, and a copy may be given another name before it runs.
  NameCache(const NameCache&) noexcept {}
  NameCache& operator=(const NameCache&) noexcept {
    reset();
    return *this;
  }
  ~NameCache() = default;

  // What a reader found, when the words were consistent.
  struct Snapshot {
    std::uint64_t generation;  // 0: the cache is empty
    std::uint64_t hash;
    std::uint32_t place;  // 0: the name was not bound when it was cached
  };

  // True, with `out` filled, when the cache holds a consistent set of words
  // (an empty cache's among them); false while a writer is at it.
  bool load(Snapshot& out) const noexcept {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    // Acquire loads, each pairing with the writer's release store: a word
    // some writer wrote makes that writer's odd sequence visible to the
    // second look below, which they also keep after them. (Fences would do,
    // but ThreadSanitizer does not follow them; on x86 both are plain moves.)
    out.generation = generation_.load(std::memory_order_acquire);
    out.hash = hash_.load(std::memory_order_acquire);
    out.place = place_.load(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) == before;
  }

  // Writes a new set of words, unless another writer is at it.
  void store(const Snapshot& in) const noexcept {
    std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0 ||
        // Acquire: the last writer's words come before this one's in every
        // word's order of stores.
        !sequence_.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      return;
    }
    // Release stores keep the odd sequence before each word, for a reader
    // that sees the word.
    generation_.store(in.generation, std::memory_order_release);
    hash_.store(in.hash, std::memory_order_release);
    place_.store(in.place, std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

 private:
  void reset() noexcept { store(Snapshot{0, 0, 0}); }

  mutable std::atomic<std::uint64_t> sequence_{0};
  mutable std::atomic<std::uint64_t> generation_{0};  // 0: empty; generations start at 1
  mutable std::atomic<std::uint64_t> hash_{0};
  mutable std::atomic<std::uint32_t> place_{0};
};

}  // namespace vell
