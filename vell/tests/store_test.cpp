#include "vell/store.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "vell/machine.hpp"
#include "vell/text.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

ValueRef integer(std::int64_t n) {
  return ValueRef::make(Value::integer(n));
}

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

TEST(MachineTest, GetOfUnboundIdentifierFaultsAndChangesNothing) {
  struct Case {
    Identifier id;
    const char* message;
  };
  const Case cases[] = {
      {Identifier::s("a"), R"(Value cannot be found: S("a"))"},
      {Identifier::u(0), "Value cannot be found: U(0)"},
      {Identifier::s("say \"hi\""), R"(Value cannot be found: S("say \"hi\""))"},
  };
  for (const Case& c : cases) {
    Machine machine;
    EXPECT_FAULT(machine.get(c.id), c.message);
    EXPECT_EQ(text_of(machine), "Machine { vars: {} }");
  }
}

TEST(MachineTest, UnsignedAndStringNamesAreDifferentVariables) {
  struct Case {
    Identifier bound;
    Identifier other;
    const char* message;
  };
  const Case cases[] = {
      {Identifier::u(1), Identifier::s("1"), R"(Value cannot be found: S("1"))"},
      {Identifier::s("1"), Identifier::u(1), "Value cannot be found: U(1)"},
      {Identifier::u(0), Identifier::s(""), R"(Value cannot be found: S(""))"},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.bind(c.bound, integer(7));
    EXPECT_EQ(int_of(machine.get(c.bound)), 7);
    EXPECT_FAULT(machine.get(c.other), c.message);
  }
}

TEST(MachineTest, GetSharesTheBoundValue) {
  Machine machine;
  const ValueRef value = integer(3);
  machine.bind(Identifier::s("x"), value);
  const ValueRef got = machine.get(Identifier::s("x"));
  EXPECT_TRUE(got.same(value));
  EXPECT_EQ(value.use_count(), 3u);  // ours, the store's, and `got`
}

TEST(MachineTest, RebindingReturnsTheOldValueAndDropsTheStoresReference) {
  Machine machine;
  const ValueRef first = integer(1);
  EXPECT_FALSE(machine.bind(Identifier::u(9), first));
  EXPECT_EQ(first.use_count(), 2u);

  ValueRef old = machine.bind(Identifier::u(9), integer(2));
  ASSERT_TRUE(old);
  EXPECT_TRUE(old.same(first));
  old.reset();
  EXPECT_EQ(first.use_count(), 1u);  // only ours: the store let go
  EXPECT_EQ(int_of(machine.get(Identifier::u(9))), 2);
  EXPECT_EQ(text_of(machine), "Machine { vars: {U(9): Number(Int(2))} }");
}

// The store never frees a replaced value itself: it is still alive when insert
// returns, and goes when the caller drops it.
TEST(MachineTest, ReplacedValueIsReleasedByTheCaller) {
  auto counts = std::make_shared<testing::Counts>();
  Machine machine;
  machine.bind(Identifier::s("f"),
               ValueRef::make(Value::function(testing::CountingFunction::make(counts))));
  ValueRef old = machine.bind(Identifier::s("f"), integer(0));
  EXPECT_EQ(counts->alive, 1);
  EXPECT_EQ(old.use_count(), 1u);
  old.reset();
  EXPECT_EQ(counts->alive, 0);
  EXPECT_EQ(counts->destructions, 1);
}

TEST(MachineTest, ValueFromGetOutlivesRebinding) {
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(Value::string("before")));
  const ValueRef held = machine.get(Identifier::s("x"));
  machine.bind(Identifier::s("x"), ValueRef::make(Value::string("after")));
  EXPECT_EQ(std::get<Value::String>(held->v).value, "before");
  EXPECT_EQ(held.use_count(), 1u);
  EXPECT_EQ(std::get<Value::String>(machine.get(Identifier::s("x"))->v).value, "after");
}

TEST(MachineTest, TextForm) {
  Machine empty;
  EXPECT_EQ(text_of(empty), "Machine { vars: {} }");

  Machine one;
  one.bind(Identifier::s("x"), integer(5));
  EXPECT_EQ(text_of(one), R"(Machine { vars: {S("x"): Number(Int(5))} })");

  // The order of entries depends on the store's hash keys; both are allowed.
  Machine two;
  two.bind(Identifier::u(1), integer(1));
  two.bind(Identifier::s("y"), ValueRef::make(Value::boolean(true)));
  const std::string text = text_of(two);
  EXPECT_TRUE(text == R"(Machine { vars: {U(1): Number(Int(1)), S("y"): Boolean(true)} })" ||
              text == R"(Machine { vars: {S("y"): Boolean(true), U(1): Number(Int(1))} })")
      << text;
}

TEST(MachineTest, MachinesDoNotShareBindings) {
  Machine a;
  Machine b;
  a.bind(Identifier::s("x"), integer(1));
  b.bind(Identifier::s("x"), integer(2));
  a.bind(Identifier::u(4), integer(3));
  EXPECT_EQ(int_of(a.get(Identifier::s("x"))), 1);
  EXPECT_EQ(int_of(b.get(Identifier::s("x"))), 2);
  EXPECT_FAULT(b.get(Identifier::u(4)), "Value cannot be found: U(4)");
}

TEST(StoreTest, ShardCountIsTheNextPowerOfTwoOfEightPerProcessorUpTo256) {
  struct Case {
    std::size_t processors;
    std::size_t shards;
  };
  const Case cases[] = {{0, 8},    {1, 8},    {2, 16},   {3, 32},   {4, 32},   {6, 64},    {8, 64},
                        {12, 128}, {16, 128}, {17, 256}, {32, 256}, {33, 256}, {1000, 256}};
  for (const Case& c : cases) {
    EXPECT_EQ(Store::shard_count_for(c.processors), c.shards) << c.processors << " processors";
  }
}

TEST(StoreTest, NewStoresUseTheProcessorsOfThisProcess) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const std::size_t expected = Store::shard_count_for(static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(Store::default_shard_count(), expected);
  Store store;
  EXPECT_EQ(store.shard_count(), expected);
}

TEST(StoreTest, ConsecutiveStoresOnOneThreadGetDifferentKeys) {
  Store first;
  Store second;
  Store third;
  EXPECT_EQ(second.hash_keys().k0, first.hash_keys().k0 + 1);
  EXPECT_EQ(third.hash_keys().k0, first.hash_keys().k0 + 2);
  EXPECT_EQ(second.hash_keys().k1, first.hash_keys().k1);

  // Another thread draws its own pair.
  Store::HashKeys elsewhere{};
  std::thread([&] { elsewhere = Store().hash_keys(); }).join();
  EXPECT_NE(elsewhere.k1, first.hash_keys().k1);
}

// Enough bindings to grow every shard's table many times over; every one must
// survive the moves, and each must occur once.
TEST(StoreTest, GrowthKeepsEveryBinding) {
  constexpr std::int64_t kEach = 50'000;
  Store store;
  for (std::int64_t i = 0; i < kEach; ++i) {
    ASSERT_FALSE(store.insert(Identifier::u(static_cast<std::uint64_t>(i)), integer(i)));
    ASSERT_FALSE(store.insert(Identifier::s(std::to_string(i)), integer(-i - 1)));
  }
  for (std::int64_t i = 0; i < kEach; ++i) {
    const ValueRef u = store.find(Identifier::u(static_cast<std::uint64_t>(i)));
    const ValueRef s = store.find(Identifier::s(std::to_string(i)));
    ASSERT_TRUE(u && s) << i;
    ASSERT_EQ(int_of(u), i);
    ASSERT_EQ(int_of(s), -i - 1);
  }
  EXPECT_FALSE(store.find(Identifier::u(kEach)));
  EXPECT_FALSE(store.find(Identifier::s(std::to_string(kEach))));

  // Rebinding after growth finds the existing entries instead of adding new ones.
  for (std::int64_t i = 0; i < kEach; i += 7) {
    const ValueRef old = store.insert(Identifier::s(std::to_string(i)), integer(i));
    ASSERT_TRUE(old) << i;
    ASSERT_EQ(int_of(old), -i - 1);
  }
  const std::string text = text_of(store);
  std::size_t entries = 0;
  for (std::size_t at = text.find("Number("); at != std::string::npos;
       at = text.find("Number(", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<std::size_t>(2 * kEach));
}

// A borrowed name is copied into a new entry: the store's key must not depend
// on the caller's object, which here is gone before the lookups. A rebinding,
// by either form, finds that entry and hands back the value it held.
TEST(StoreTest, BorrowedNamesAreCopiedIntoNewEntriesOnly) {
  const Identifier cases[] = {
      Identifier::u(7),
      Identifier::s("x"),
      // Too long for the string's own buffer: the copy owns new bytes.
      Identifier::s("a name long enough to live outside the string object"),
  };
  for (const Identifier& name : cases) {
    SCOPED_TRACE(text_of(name));
    Store store;
    {
      auto borrowed = std::make_unique<Identifier>(name);
      EXPECT_FALSE(store.insert(*borrowed, integer(1)));
      EXPECT_EQ(*borrowed, name);  // left as it was
      ValueRef old = store.insert(*borrowed, integer(2));
      ASSERT_TRUE(old);
      EXPECT_EQ(int_of(old), 1);
    }
    ValueRef old = store.insert(Identifier(name), integer(3));
    ASSERT_TRUE(old);
    EXPECT_EQ(int_of(old), 2);
    const ValueRef found = store.find(name);
    ASSERT_TRUE(found);
    EXPECT_EQ(int_of(found), 3);
    std::string expected = "{";
    name.fmt(expected);
    expected += ": Number(Int(3))}";
    EXPECT_EQ(text_of(store), expected);
  }
}

// Past the point where a shard's entries stop doubling their storage and go
// on in blocks of one size: several such blocks in every shard, whatever the
// shard count of this machine. Every binding must stay where a lookup and a
// rebinding find it.
TEST(StoreTest, LargeTablesKeepEveryBinding) {
  Store store;
  const std::uint64_t count = store.shard_count() * 6000;
  for (std::uint64_t i = 0; i < count; ++i) {
    ASSERT_FALSE(store.insert(Identifier::u(i), integer(static_cast<std::int64_t>(i))));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const ValueRef found = store.find(Identifier::u(i));
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(int_of(found), static_cast<std::int64_t>(i));
  }
  EXPECT_FALSE(store.find(Identifier::u(count)));
  for (std::uint64_t i = 0; i < count; i += 11) {
    const ValueRef old = store.insert(Identifier::u(i), integer(-1));
    ASSERT_TRUE(old) << i;
    ASSERT_EQ(int_of(old), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(int_of(store.find(Identifier::u(0))), -1);
  EXPECT_EQ(int_of(store.find(Identifier::u(1))), 1);
}

}  // namespace
}  // namespace vell
