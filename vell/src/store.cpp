#include "vell/store.hpp"

#include <sched.h>
#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "reader_slots.hpp"
#include "rwlock.hpp"
#include "siphash.hpp"
#include "table_key.hpp"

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
  [[gnu::tls_model("initial-exec")]] constinit thread_local bool drawn = false;
  [[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t keys[2] = {0, 0};
  if (!drawn) {
    draw_random(keys);
    drawn = true;
  }
  const Store::HashKeys taken{keys[0], keys[1]};
  ++keys[0];  // unsigned: wraps
  return taken;
}

using table::Key;
using table::Probe;

struct Entry {
  Entry(const Key& k, ValueRef&& v) noexcept : key(k), value(std::move(v)) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { table::free_key(key); }
  Key key;
  ValueRef value;
};
static_assert(sizeof(Entry) == 24, "three words an entry: the key's two and the value's");

// One shard's table, in two parts: the entries themselves, in the order they
// were added, and an index over them, open addressing with linear probing
// over a power-of-two capacity.
//
// An index slot is one 8-byte word: the low 32 bits of the entry's hash above
// the entry's place, its block and its position in the block plus one, so
// that 0 marks an empty slot and reaching an entry takes a shift and a mask.
// A probe walks these words, eight to a cache line, and touches an entry only
// when the hash bits match; growing rebuilds the index from the words alone, without hashing a
// key again or moving an entry. The index doubles when an insertion would
// pass 7/8 of its capacity, so a successful lookup, which is every read and
// every rebinding, costs on average at most 4.5 probes.
//
// Entries live in blocks that never move: a block of 8, then of 16, doubling
// up to kLargestBlock entries, and blocks of that size from then on. A small
// table wastes at most half of its last block, a large one at most one block,
// so a million bindings cost about 24 bytes of entry and 9 to 17 bytes of
// index each. Bindings are never removed: no tombstones, no holes.
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    for (std::uint32_t n = 0; n < size_; ++n) entry(n).~Entry();
    for (std::size_t b = 0; b < block_count_; ++b) ::operator delete(blocks_[b]);
    ::operator delete(blocks_);
    ::operator delete(index_);
  }

  // The value bound to `id`, whose hash is `hash`, or nullptr.
  const ValueRef* find(std::uint64_t hash, const Probe& id) const noexcept {
    if (capacity_ == 0) return nullptr;
    const std::uint64_t tag = hash << 32;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = index_[i];
      if (slot == 0) return nullptr;
      if ((slot & kTagMask) == tag) {
        const Entry& e = at(slot);
        if (id.matches(e.key)) return &e.value;
      }
    }
  }

  // Binds `id` to `value` and returns the value bound before. An existing
  // entry keeps its key; `id` is copied only for a new entry. Only that copy
  // can throw, before anything is changed but the index's or the blocks'
  // room, and `value` then stays with the caller.
  ValueRef insert(std::uint64_t hash, const Probe& id, ValueRef& value) {
    const std::uint64_t tag = hash << 32;
    std::size_t i = 0;
    if (capacity_ != 0) {
      const std::size_t mask = capacity_ - 1;
      for (i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = index_[i];
        if (slot == 0) break;
        if ((slot & kTagMask) == tag) {
          Entry& e = at(slot);
          if (id.matches(e.key)) return std::exchange(e.value, std::move(value));
        }
      }
    }
    if (size_ + 1 > capacity_ - capacity_ / 8) {
      grow_index();
      i = free_slot(hash);
    }
    if (size_ == entry_room_) add_block();
    const Key key = id.stored();
    const std::size_t block = block_count_ - 1;
    const std::uint32_t offset = size_ - (entry_room_ - block_size(block));
    new (&blocks_[block][offset]) Entry(key, std::move(value));
    ++size_;
    index_[i] = tag | (block << kOffsetBits) | (offset + 1);
    return ValueRef();
  }

  // Exchanges the whole contents with `other`; nothing is allocated or freed.
  void swap(Table& other) noexcept {
    std::swap(index_, other.index_);
    std::swap(capacity_, other.capacity_);
    std::swap(blocks_, other.blocks_);
    std::swap(size_, other.size_);
    std::swap(entry_room_, other.entry_room_);
    std::swap(block_count_, other.block_count_);
    std::swap(block_room_, other.block_room_);
  }

  // Calls `visit(entry)` for every entry, in the order they were added.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::uint32_t n = 0; n < size_; ++n) visit(static_cast<const Entry&>(entry(n)));
  }

 private:
  static constexpr std::size_t kFirstCapacity = 8;
  static constexpr std::uint64_t kTagMask = ~std::uint64_t{0} << 32;
  // Blocks 0..kDoublings-1 hold 8, 16, ... kLargestBlock entries; every later
  // block holds kLargestBlock. 1,024 entries are 24 KiB.
  static constexpr std::uint32_t kDoublings = 8;
  static constexpr std::uint32_t kLargestBlock = 8u << (kDoublings - 1);
  static constexpr std::uint32_t kInDoublings = 8 * ((1u << kDoublings) - 1);
  // A place is the block number above kOffsetBits bits of position plus one,
  // in the slot's low 32 bits: at most 2^21 blocks, some 2^31 entries a shard.
  static constexpr int kOffsetBits = 11;
  static_assert(kLargestBlock < (1u << kOffsetBits));
  static constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kOffsetBits);

  Entry& at(std::uint64_t slot) const noexcept {
    const auto place = static_cast<std::uint32_t>(slot);
    return blocks_[place >> kOffsetBits][(place & ((1u << kOffsetBits) - 1)) - 1];
  }

  static std::uint32_t block_size(std::size_t block) noexcept {
    return block < kDoublings ? 8u << block : kLargestBlock;
  }

  Entry& entry(std::uint32_t n) const noexcept {
    if (n < kInDoublings) {
      // Block b starts at entry 8 * (2^b - 1).
      const int b = std::bit_width((n + 8) >> 3) - 1;
      return blocks_[b][n + 8 - (8u << b)];
    }
    const std::uint32_t past = n - kInDoublings;
    return blocks_[kDoublings + past / kLargestBlock][past % kLargestBlock];
  }

  std::size_t free_slot(std::uint64_t hash) const noexcept {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    return i;
  }

  // Noexcept on purpose, like add_block: running out of memory here ends the
  // process.
  void grow_index() noexcept {
    std::uint64_t* const old_index = index_;
    const std::size_t old_capacity = capacity_;
    capacity_ = old_capacity == 0 ? kFirstCapacity : old_capacity * 2;
    index_ = static_cast<std::uint64_t*>(::operator new(capacity_ * sizeof(std::uint64_t)));
    std::memset(index_, 0, capacity_ * sizeof(std::uint64_t));
    // The slot keeps the hash bits that place it: the low 32, and a table
    // never has 2^32 slots.
    for (std::size_t i = 0; i < old_capacity; ++i) {
      const std::uint64_t slot = old_index[i];
      if (slot != 0) index_[free_slot(slot >> 32)] = slot;
    }
    ::operator delete(old_index);
  }

  void add_block() noexcept {
    // A shard past what its places can name ends the process, as running out
    // of memory would; it would hold some 48 GiB of entries.
    if (block_count_ == kMaxBlocks) std::abort();
    if (block_count_ == block_room_) {
      const std::size_t room = block_room_ == 0 ? 16 : block_room_ * 2;
      auto** blocks = static_cast<Entry**>(::operator new(room * sizeof(Entry*)));
      if (block_count_ != 0) std::memcpy(blocks, blocks_, block_count_ * sizeof(Entry*));
      ::operator delete(blocks_);
      blocks_ = blocks;
      block_room_ = room;
    }
    const std::uint32_t size = block_size(block_count_);
    blocks_[block_count_++] = static_cast<Entry*>(::operator new(size * sizeof(Entry)));
    entry_room_ += size;
  }

  std::uint64_t* index_ = nullptr;
  std::size_t capacity_ = 0;  // of the index
  Entry** blocks_ = nullptr;
  std::uint32_t size_ = 0;        // entries
  std::uint32_t entry_room_ = 0;  // entries the blocks hold
  std::size_t block_count_ = 0;
  std::size_t block_room_ = 0;
};

}  // namespace

struct alignas(kCacheLine) Store::Shard {
  RwLock lock;
  Table table;
};

std::size_t Store::shard_count_for(std::size_t processors) noexcept {
  return std::bit_ceil(4 * (processors == 0 ? std::size_t{1} : processors));
}

std::size_t Store::default_shard_count() {
  static const std::size_t count = shard_count_for(available_processors());
  return count;
}

// The shard array and the locks' reader counts are the only allocations;
// every table starts empty.
Store::Store() noexcept
    : keys_(take_thread_keys()),
      shard_count_(default_shard_count()),
      shard_shift_(64 - std::countr_zero(shard_count_)),
      shards_(new Shard[shard_count_]),
      readers_(std::make_unique<ReaderCounts>(shard_count_)) {}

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
  out.kind = bound.v.index();
  if (const auto* number = std::get_if<Number>(&bound.v)) {
    out.number = *number;
  } else if (const auto* boolean = std::get_if<Value::Boolean>(&bound.v)) {
    out.boolean = boolean->value;
  } else if (!std::holds_alternative<Value::Null>(bound.v)) {
    out.shared = *value;
  }
  return true;
}

namespace {

// Both forms of Store::insert; the shard's type is deduced, being private.
template <class Shard>
ValueRef insert_locked(Shard& shard, const ReaderCounts& readers, std::size_t column,
                       std::uint64_t hash, const Identifier& id, ValueRef& value) {
  const Probe probe(id);
  RwLock::UniqueGuard guard(shard.lock, readers, column);
  return shard.table.insert(hash, probe, value);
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

void Store::clear() noexcept {
  for (std::size_t i = 0; i < shard_count_; ++i) {
    Table taken;
    {
      RwLock::UniqueGuard guard(shards_[i].lock, *readers_, i);
      shards_[i].table.swap(taken);
    }
    // `taken` is destroyed here, with the lock given back.
  }
}

}  // namespace vell
