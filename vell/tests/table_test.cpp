// One shard's table, driven with hashes chosen by the test: keys whose hashes
// share the tag, the home slot or both must still be told apart by their
// keys; the index must keep an empty slot at its load limit, so that a probe
// for an absent key ends; growth must keep every entry and its order.
#include "table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "table_key.hpp"
#include "vell/identifier.hpp"
#include "vell/text.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

using table::Entry;
using table::Probe;
using table::Table;

ValueRef integer(std::int64_t n) {
  return ValueRef::make(Value::integer(n));
}

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

// Key n in each of the table's key forms in turn: a U, a short S held in the
// key's two words, a long S held in an allocation of its own.
Identifier key(std::uint64_t n) {
  if (n % 3 == 0) return Identifier::u(n);
  std::string name = n % 3 == 1 ? "k" : "a name past the short form, number ";
  name += std::to_string(n);
  return Identifier::s(std::move(name));
}

ValueRef insert(Table& table, std::uint64_t hash, const Identifier& id, std::int64_t n) {
  ValueRef value = integer(n);
  ValueRef old = table.insert(hash, Probe(id), value);
  EXPECT_FALSE(value) << "a stored value is taken from the caller";
  return old;
}

const ValueRef* find(const Table& table, std::uint64_t hash, const Identifier& id) {
  return table.find(hash, Probe(id));
}

// The tag is the hash's low 32 bits, and the home slot its lowest bits: these
// families make keys meet on one, the other or both.
struct HashFamily {
  const char* name;
  std::uint64_t (*hash)(std::uint64_t n);
};
const HashFamily kFamilies[] = {
    {"one hash for every key", [](std::uint64_t) { return std::uint64_t{0x0123'4567'89ab'cdef}; }},
    {"one tag, hashes differing above it", [](std::uint64_t n) { return (n << 32) | 0x9e37'79b9; }},
    {"one home slot, different tags", [](std::uint64_t n) { return ((n & 0xfff) << 20) | 5; }},
    {"home in the last slot, probes wrap", [](std::uint64_t) { return ~std::uint64_t{0}; }},
    {"spread", [](std::uint64_t n) { return (n + 1) * 0x9e37'79b9'7f4a'7c15; }},
};

// After every insertion, every key bound so far is found with its value and
// the next key, with a hash of the same family, is not: a probe that trusted
// the tag alone would confuse them, one that stopped at the first mismatch
// would lose them, and one past a full index would not end.
TEST(TableTest, KeysMeetingOnTagOrHomeSlotStayApart) {
  constexpr std::uint64_t kCount = 150;
  for (const HashFamily& family : kFamilies) {
    SCOPED_TRACE(family.name);
    Table table;
    EXPECT_EQ(find(table, family.hash(0), key(0)), nullptr);
    for (std::uint64_t n = 0; n < kCount; ++n) {
      ASSERT_FALSE(insert(table, family.hash(n), key(n), static_cast<std::int64_t>(n)));
      ASSERT_EQ(table.size(), n + 1);
      for (std::uint64_t m = 0; m <= n; ++m) {
        const ValueRef* found = find(table, family.hash(m), key(m));
        ASSERT_NE(found, nullptr) << "key " << m << " after " << n + 1 << " insertions";
        ASSERT_EQ(int_of(*found), static_cast<std::int64_t>(m));
      }
      ASSERT_EQ(find(table, family.hash(n + 1), key(n + 1)), nullptr) << n + 1;
    }
    // A rebinding finds its entry among the colliding ones and adds none.
    for (std::uint64_t n = 0; n < kCount; n += 7) {
      const ValueRef old = insert(table, family.hash(n), key(n), -1);
      ASSERT_TRUE(old) << n;
      EXPECT_EQ(int_of(old), static_cast<std::int64_t>(n));
    }
    EXPECT_EQ(table.size(), kCount);
    EXPECT_EQ(int_of(*find(table, family.hash(7), key(7))), -1);
    EXPECT_EQ(int_of(*find(table, family.hash(8), key(8))), 8);
  }
}

// The index holds at most 7/8 of its slots and doubles on the insertion that
// would pass that: the figure behind the table's probe counts and its memory.
// At the limit, with every key on one chain that wraps past the end of the
// index, an absent key's probe still meets an empty slot.
TEST(TableTest, TheIndexGrowsAtSevenEighthsAndKeepsAnEmptySlot) {
  struct Case {
    std::size_t entries;
    std::size_t capacity;
  };
  const Case cases[] = {{0, 0},   {1, 8},   {7, 8},   {8, 16},   {14, 16},   {15, 32},
                        {28, 32}, {29, 64}, {56, 64}, {57, 128}, {112, 128}, {113, 256}};
  for (const Case& c : cases) {
    for (const HashFamily& family : kFamilies) {
      SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(c.entries) + " entries");
      Table table;
      for (std::uint64_t n = 0; n < c.entries; ++n) {
        ASSERT_FALSE(insert(table, family.hash(n), key(n), static_cast<std::int64_t>(n)));
      }
      EXPECT_EQ(table.capacity(), c.capacity);
      EXPECT_EQ(find(table, family.hash(c.entries), key(c.entries)), nullptr);
      for (std::uint64_t n = 0; n < c.entries; ++n) {
        const ValueRef* found = find(table, family.hash(n), key(n));
        ASSERT_NE(found, nullptr) << n;
        ASSERT_EQ(int_of(*found), static_cast<std::int64_t>(n));
      }
    }
  }
}

// Entries go into blocks of 8, 16, ... 1,024 and then of 1,024: across every
// kind of block boundary, the entries come back in the order they were added,
// each with its own key and value, and a rebinding changes the value in place.
TEST(TableTest, EntriesKeepTheirOrderAcrossBlocks) {
  constexpr std::uint64_t kCount = 8 * 255 + 3 * 1024 + 5;
  Table table;
  const auto hash = [](std::uint64_t n) { return (n + 1) * 0x9e37'79b9'7f4a'7c15; };
  for (std::uint64_t n = 0; n < kCount; ++n) {
    ASSERT_FALSE(insert(table, hash(n), key(n), static_cast<std::int64_t>(n)));
  }
  for (std::uint64_t n = 0; n < kCount; n += 97) {
    ASSERT_TRUE(insert(table, hash(n), key(n), -static_cast<std::int64_t>(n)));
  }
  std::uint64_t seen = 0;
  table.for_each([&](const Entry& entry) {
    ASSERT_EQ(table::identifier_of(entry.key), key(seen));
    const std::int64_t n = static_cast<std::int64_t>(seen);
    ASSERT_EQ(int_of(entry.value), seen % 97 == 0 ? -n : n) << seen;
    ++seen;
  });
  EXPECT_EQ(seen, kCount);
}

// Swapping hands over the whole contents, which is how the store clears a
// shard: the emptied table works as a new one, and the other holds every entry.
TEST(TableTest, SwapMovesEveryEntry) {
  Table full;
  const auto hash = [](std::uint64_t n) { return n * 0x9e37'79b9'7f4a'7c15; };
  for (std::uint64_t n = 0; n < 40; ++n)
    insert(full, hash(n), key(n), static_cast<std::int64_t>(n));
  Table taken;
  full.swap(taken);
  EXPECT_EQ(full.size(), 0u);
  EXPECT_EQ(full.capacity(), 0u);
  EXPECT_EQ(find(full, hash(3), key(3)), nullptr);
  EXPECT_EQ(taken.size(), 40u);
  for (std::uint64_t n = 0; n < 40; ++n) {
    const ValueRef* found = find(taken, hash(n), key(n));
    ASSERT_NE(found, nullptr) << n;
    EXPECT_EQ(int_of(*found), static_cast<std::int64_t>(n));
  }
  EXPECT_FALSE(insert(full, hash(3), key(3), 30));
  EXPECT_EQ(int_of(*find(full, hash(3), key(3))), 30);
}

}  // namespace
}  // namespace vell
