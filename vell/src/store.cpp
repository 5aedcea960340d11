#include "vell/store.hpp"

#include <sched.h>
#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>
#include <utility>

#include "siphash.hpp"

namespace vell {
namespace {

// Neighbouring shards sit on different cache lines so that one shard's lock
// traffic does not slow down threads working on the next. A fixed 64 rather
// than std::hardware_destructive_interference_size, whose value g++ warns may
// change between compiler versions.
constexpr std::size_t kCacheLine = 64;

// The processors this process may run on; 1 when that cannot be read. The set
// is allocated so that machines with more processors than a cpu_set_t holds
// are counted too.
std::size_t available_processors() noexcept {
  for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    const int result = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (result == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (error != EINVAL) return 1;  // EINVAL: the set is too small for the kernel's mask
  }
  return 1;
}

void draw_random(std::uint64_t (&words)[2]) noexcept {
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  std::size_t left = sizeof words;
  while (left != 0) {
    const ssize_t got = getrandom(bytes, left, 0);
    if (got > 0) {
      bytes += got;
      left -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Only kernels without the system call get here; the C++ library's
      // random device reads the same pool another way.
      std::random_device device;
      for (std::uint64_t& word : words) {
        word = (std::uint64_t{device()} << 32) ^ device();
      }
      return;
    }
  }
}

// The thread's key pair, drawn when the thread first makes a store. Every new
// store takes the current pair and raises k0, so stores made one after the
// other get different keys without drawing again.
Store::HashKeys take_thread_keys() noexcept {
  thread_local bool drawn = false;
  thread_local std::uint64_t keys[2];
  if (!drawn) {
    draw_random(keys);
    drawn = true;
  }
  const Store::HashKeys taken{keys[0], keys[1]};
  ++keys[0];  // unsigned: wraps
  return taken;
}

struct Entry {
  Identifier key;
  ValueRef value;
};

// One shard's table: open addressing with linear probing over a power-of-two
// capacity. The 64-bit hash of every entry is kept in an array of its own
// beside the entries, so a probe walks 8-byte words, eight to a cache line,
// and touches an entry only when its hash matches; 0 marks an empty slot.
//
// The table grows by doubling when an insertion would pass 7/8 of the
// capacity. A successful lookup, which is every read and every rebinding,
// then costs on average at most 4.5 probes, within one or two cache lines of
// the hash array; only the first binding of a name pays the longer scan to an
// empty slot. The high limit keeps the memory per binding low, which matters
// more with a million bindings than the rare longer scan: a slot is 56 bytes
// (8 of hash, 48 of entry), so a binding costs between 64 and 128 bytes of
// table. Bindings are never removed, so the table needs no tombstones.
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] != 0) entries_[i].~Entry();
    }
    ::operator delete(tags_);
  }

  // The value bound to `id`, whose tag is `tag`, or nullptr.
  const ValueRef* find(std::uint64_t tag, const Identifier& id) const noexcept {
    if (capacity_ == 0) return nullptr;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      if (tags_[i] == tag && entries_[i].key == id) return &entries_[i].value;
      if (tags_[i] == 0) return nullptr;
    }
  }

  // Binds `id` to `value` and returns the value bound before. An existing
  // entry keeps its key, and `id` stays with the caller.
  ValueRef insert(std::uint64_t tag, Identifier& id, ValueRef& value) noexcept {
    std::size_t slot = 0;
    if (capacity_ != 0) {
      slot = probe(tag, id);
      if (tags_[slot] != 0) return std::exchange(entries_[slot].value, std::move(value));
    }
    if (size_ + 1 > capacity_ - capacity_ / 8) {
      grow();
      slot = free_slot(tag);
    }
    tags_[slot] = tag;
    new (&entries_[slot]) Entry{std::move(id), std::move(value)};
    ++size_;
    return ValueRef();
  }

  // Calls `visit(entry)` for every entry, in slot order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] != 0) visit(static_cast<const Entry&>(entries_[i]));
    }
  }

 private:
  static constexpr std::size_t kFirstCapacity = 8;

  // The slot holding `id`, or the empty slot where it belongs.
  std::size_t probe(std::uint64_t tag, const Identifier& id) const noexcept {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      if (tags_[i] == 0 || (tags_[i] == tag && entries_[i].key == id)) return i;
    }
  }

  std::size_t free_slot(std::uint64_t tag) const noexcept {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = tag & mask;
    while (tags_[i] != 0) i = (i + 1) & mask;
    return i;
  }

  // Noexcept on purpose: running out of memory here ends the process.
  void grow() noexcept {
    std::uint64_t* const old_tags = tags_;
    Entry* const old_entries = entries_;
    const std::size_t old_capacity = capacity_;

    capacity_ = old_capacity == 0 ? kFirstCapacity : old_capacity * 2;
    // One block: the hashes, then the entries (8-byte aligned after them).
    static_assert(alignof(Entry) <= alignof(std::uint64_t));
    void* block = ::operator new(capacity_*(sizeof(std::uint64_t) + sizeof(Entry)));
    tags_ = static_cast<std::uint64_t*>(block);
    entries_ = reinterpret_cast<Entry*>(tags_ + capacity_);
    std::memset(tags_, 0, capacity_ * sizeof(std::uint64_t));

    // Entries move by their stored hash; no key is hashed again.
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old_tags[i] == 0) continue;
      const std::size_t j = free_slot(old_tags[i]);
      tags_[j] = old_tags[i];
      new (&entries_[j]) Entry(std::move(old_entries[i]));
      old_entries[i].~Entry();  // moved from: releases nothing
    }
    ::operator delete(old_tags);
  }

  std::uint64_t* tags_ = nullptr;
  Entry* entries_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// The tag kept for a hash: the hash itself, with 0 moved to 1 so that 0 can
// mark an empty slot. Both lookups and growth use the tag, never the raw hash,
// so the moved hash still lands where it is looked for.
std::uint64_t tag_of(std::uint64_t hash) noexcept {
  return hash == 0 ? 1 : hash;
}

}  // namespace

struct alignas(kCacheLine) Store::Shard {
  std::shared_mutex lock;
  Table table;
};

std::size_t Store::shard_count_for(std::size_t processors) noexcept {
  return std::bit_ceil(4 * (processors == 0 ? std::size_t{1} : processors));
}

std::size_t Store::default_shard_count() {
  static const std::size_t count = shard_count_for(available_processors());
  return count;
}

// The shard array is the only allocation; every table starts empty.
Store::Store() noexcept
    : keys_(take_thread_keys()),
      shard_count_(default_shard_count()),
      shard_shift_(64 - std::countr_zero(shard_count_)),
      shards_(new Shard[shard_count_]) {}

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
  std::shared_lock guard(shard.lock);
  const ValueRef* value = shard.table.find(tag_of(hash), id);
  // The count is raised under the lock, so a concurrent rebinding cannot free
  // the value before the caller holds it.
  return value != nullptr ? *value : ValueRef();
}

ValueRef Store::insert(Identifier id, ValueRef value) {
  const std::uint64_t hash = hash_identifier(keys_.k0, keys_.k1, id);
  Shard& shard = shard_for(hash);
  ValueRef old;
  {
    std::unique_lock guard(shard.lock);
    old = shard.table.insert(tag_of(hash), id, value);
  }
  // The replaced value goes back to the caller and a key that was not needed is
  // dropped, both with the lock already given back: releasing a value may free
  // a function object, whose destructor runs code of its own.
  return old;
}

void Store::fmt(std::string& out) const {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::shared_lock guard(shards_[i].lock);
    shards_[i].table.for_each([&](const Entry& entry) {
      if (!first) out += ", ";
      first = false;
      entry.key.fmt(out);
      out += ": ";
      entry.value->fmt(out);
    });
  }
  out += '}';
}

}  // namespace vell
