// One shard's hash table from identifiers to values.
//
// The compact-dict layout: the entries themselves, in the order they were
// added, and apart from them an index of slots, open addressing with linear
// probing over a power-of-two capacity, each slot carrying a tag of the
// entry's hash beside the entry's place.
//
// An index slot is one 8-byte word: the low 32 bits of the entry's hash (the
// tag) above the entry's place, its block and its position in the block plus
// one, so that 0 marks an empty slot and reaching an entry takes a shift and a
// mask. A probe walks these words, eight to a cache line, and touches an entry
// only when the tag matches; growing rebuilds the index from the words alone,
// without hashing a key again or moving an entry. The index doubles when an
// insertion would pass 7/8 of its capacity, so a successful lookup, which is
// every read and every rebinding, costs on average at most 4.5 probes, and a
// probe for an absent key always reaches an empty slot.
//
// Entries live in blocks that never move: a block of 8, then of 16, doubling
// up to kLargestBlock entries, and blocks of that size from then on. A small
// table wastes at most half of its last block, a large one at most one block,
// so a million bindings cost about 24 bytes of entry and 9 to 17 bytes of
// index each. Bindings are never removed: no tombstones, no holes.
//
// Not synchronised: the store holds its shard's lock around every call. All
// of it is inline, since a lookup is the store's hot path.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "table_key.hpp"
#include "vell/value.hpp"

namespace vell::table {

struct Entry {
  Entry(const Key& k, ValueRef&& v) noexcept : key(k), value(std::move(v)) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { free_key(key); }
  Key key;
  ValueRef value;
};
static_assert(sizeof(Entry) == 24, "three words an entry: the key's two and the value's");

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
    std::uint32_t place;
    return find(hash, id, place);
  }

  // The same, also setting `place` to the entry's place (see at()) when found.
  const ValueRef* find(std::uint64_t hash, const Probe& id, std::uint32_t& place) const noexcept {
    if (capacity_ == 0) return nullptr;
    return probe(
        hash, id,
        [&](Entry& e, std::uint64_t slot) -> const ValueRef* {
          place = static_cast<std::uint32_t>(slot);
          return &e.value;
        },
        [](std::size_t) -> const ValueRef* { return nullptr; });
  }

  // Binds `id` to `value` and returns the value bound before. An existing
  // entry keeps its key; `id` is copied only for a new entry. Only that copy
  // can throw, before anything is changed but the index's or the blocks'
  // room, and `value` then stays with the caller.
  ValueRef insert(std::uint64_t hash, const Probe& id, ValueRef& value) {
    std::uint32_t place;
    return insert(hash, id, value, place);
  }

  // The same, also setting `place` to the place of the entry bound.
  ValueRef insert(std::uint64_t hash, const Probe& id, ValueRef& value, std::uint32_t& place) {
    if (capacity_ == 0) return add_first(hash, id, value, place);
    return probe(
        hash, id,
        [&](Entry& e, std::uint64_t slot) {
          place = static_cast<std::uint32_t>(slot);
          return std::exchange(e.value, std::move(value));
        },
        [&](std::size_t empty) { return add(hash, id, value, empty, place); });
  }

  // The entry at `place`, a place find() or insert() gave for this table.
  // Entries never move and are never removed, so a place stays that entry's
  // for as long as the table lives (swap() hands the entries over with it).
  Entry& at_place(std::uint32_t place) const noexcept { return at(place); }

  // Exchanges the whole contents with `other`; nothing is allocated or freed.
  void swap(Table& other) noexcept {
    std::swap(index_, other.index_);
    std::swap(blocks_, other.blocks_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(entry_room_, other.entry_room_);
    std::swap(block_count_, other.block_count_);
  }

  // Calls `visit(entry)` for every entry, in the order they were added.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::uint32_t n = 0; n < size_; ++n) visit(static_cast<const Entry&>(entry(n)));
  }

  std::size_t size() const noexcept { return size_; }
  // Slots in the index: 0 before the first insertion, then a power of two.
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr std::uint32_t kFirstCapacity = 8;
  static constexpr std::size_t kLargestCapacity = std::size_t{1} << 31;
  static constexpr std::uint32_t kFirstBlockRoom = 16;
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

  // The probe loop, shared by find and insert: from the hash's home slot
  // onward, until it returns found(entry, slot) for the entry bound to the key or
  // empty(slot) for the empty slot where the key would go. Needs a non-empty
  // index. Always inlined, with what it calls, so that each caller keeps the
  // loop in its own body as if written there.
  template <class Found, class Empty>
  [[gnu::always_inline]] auto probe(std::uint64_t hash, const Probe& id, Found&& found,
                                    Empty&& empty) const -> decltype(empty(std::size_t{})) {
    const std::uint64_t tag = hash << 32;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = index_[i];
      if (slot == 0) return empty(i);
      if ((slot & kTagMask) == tag) {
        Entry& e = at(slot);
        if (id.matches(e.key)) return found(e, slot);
      }
    }
  }

  // The table's first entry, out of line: once a table, and it keeps a second
  // copy of add out of insert's body.
  [[gnu::noinline]] ValueRef add_first(std::uint64_t hash, const Probe& id, ValueRef& value,
                                       std::uint32_t& place) {
    return add(hash, id, value, 0, place);
  }

  // Adds the entry for `id`, known to be absent, whose place in the index is
  // `slot` unless the index must grow first.
  ValueRef add(std::uint64_t hash, const Probe& id, ValueRef& value, std::size_t slot,
               std::uint32_t& place) {
    if (size_ + 1 > capacity_ - capacity_ / 8) {
      grow_index();
      slot = free_slot(hash);
    }
    if (size_ == entry_room_) add_block();
    const Key key = id.stored();
    const std::size_t block = block_count_ - 1;
    const std::uint32_t offset = size_ - (entry_room_ - block_size(block));
    new (&blocks_[block][offset]) Entry(key, std::move(value));
    ++size_;
    place = static_cast<std::uint32_t>((block << kOffsetBits) | (offset + 1));
    index_[slot] = (hash << 32) | place;
    return ValueRef();
  }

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

  // The first empty slot from the hash's home slot on: where an entry known
  // to be absent goes, with no key to compare.
  std::size_t free_slot(std::uint64_t hash) const noexcept {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    return i;
  }

  // Noexcept on purpose, like add_block: running out of memory here ends the
  // process, and so does an index past 2^31 slots, which the capacity's 32
  // bits could not double (some 2^31 entries would fill it, 48 GiB of them).
  void grow_index() noexcept {
    std::uint64_t* const old_index = index_;
    const std::size_t old_capacity = capacity_;
    if (old_capacity > kLargestCapacity / 2) std::abort();
    capacity_ = old_capacity == 0 ? kFirstCapacity : static_cast<std::uint32_t>(old_capacity * 2);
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
    if (block_count_ == block_room()) {
      const std::uint32_t room = block_count_ == 0 ? kFirstBlockRoom : block_count_ * 2;
      auto** blocks = static_cast<Entry**>(::operator new(room * sizeof(Entry*)));
      if (block_count_ != 0) std::memcpy(blocks, blocks_, block_count_ * sizeof(Entry*));
      ::operator delete(blocks_);
      blocks_ = blocks;
    }
    const std::uint32_t size = block_size(block_count_);
    blocks_[block_count_++] = static_cast<Entry*>(::operator new(size * sizeof(Entry)));
    entry_room_ += size;
  }

  // The block array's room, kept by no field: it starts at kFirstBlockRoom
  // and doubles whenever it is full, so it is the count's power of two.
  std::uint32_t block_room() const noexcept {
    if (block_count_ == 0) return 0;
    return std::max(kFirstBlockRoom, std::bit_ceil(block_count_));
  }

  // Four words, the counts in 32 bits each and the block array's room worked
  // out from its count, so that a store's shard holds a table with its lock,
  // its generation and one word more on one cache line.
  std::uint64_t* index_ = nullptr;
  Entry** blocks_ = nullptr;
  std::uint32_t capacity_ = 0;    // of the index
  std::uint32_t size_ = 0;        // entries
  std::uint32_t entry_room_ = 0;  // entries the blocks hold
  std::uint32_t block_count_ = 0;
};
static_assert(sizeof(Table) == 32, "a table is four words");

}  // namespace vell::table
