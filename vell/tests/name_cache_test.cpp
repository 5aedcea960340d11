// The name cache of tree nodes (name_cache.hpp): one tree on several stores,
// stores made where another was destroyed, cleared, grown, and many threads
// running the same trees at once. Every result is checked against the store's
// uncached lookups.
#include "vell/name_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

// Names of every key form the table keeps: integers, short strings held in
// the key's words, long strings held apart.
Identifier name(std::size_t n) {
  switch (n % 3) {
    case 0:
      return Identifier::u(n);
    default: {
      // Appended rather than added, which GCC 12 misreads as an overlapping copy.
      std::string text = n % 3 == 1 ? "v" : "a rather long variable name number ";
      text += std::to_string(n);
      return Identifier::s(std::move(text));
    }
  }
}

// The trees of one name, built once and run on every store of a test.
struct Trees {
  Identifier id;
  StatementRef set;        // id = <value>, the value given at construction
  StatementRef increment;  // id = id + by
  ExprRef read;            // id
};

Trees trees_for(std::size_t n, std::int64_t set_to, std::int64_t by) {
  const Identifier id = name(n);
  return Trees{
      id,
      std::make_shared<const Statement>(Statement::let(id, Expr::literal(Value::integer(set_to)))),
      std::make_shared<const Statement>(
          Statement::let(id, Expr::binary_op(Expr::ident(id), BinaryOperator::Add,
                                             Expr::literal(Value::integer(by))))),
      std::make_shared<const Expr>(Expr::ident(id)),
  };
}

std::vector<Trees> trees(std::size_t count, std::int64_t set_to = 0) {
  std::vector<Trees> out;
  for (std::size_t n = 0; n < count; ++n) {
    out.push_back(trees_for(n, set_to, static_cast<std::int64_t>(n) + 1));
  }
  return out;
}

std::size_t bindings(const Machine& machine) {
  std::size_t count = 0;
  machine.store().for_each_value([](const ValueRef&, void* c) { ++*static_cast<std::size_t*>(c); },
                                 &count);
  return count;
}

// Every name bound once, to `expected(n)`, seen alike through the trees and
// through the uncached lookup.
template <class Expected>
void expect_values(Machine& machine, const std::vector<Trees>& all, Expected&& expected) {
  for (std::size_t n = 0; n < all.size(); ++n) {
    ASSERT_EQ(int_of(deduce_expr(machine, *all[n].read)), expected(n)) << n;
    ASSERT_EQ(int_of(machine.get(all[n].id)), expected(n)) << n;
  }
  EXPECT_EQ(bindings(machine), all.size());
}

TEST(NameCacheTest, OneTreeRunsOnTwoStoresAlternately) {
  const std::vector<Trees> all = trees(60);
  Machine a;
  Machine b;
  // Bound in opposite orders, so that a name's entry sits at another place
  // in each store.
  for (const Trees& t : all) a.bind(t.id, ValueRef::make(Value::integer(0)));
  for (auto t = all.rbegin(); t != all.rend(); ++t) {
    b.bind(t->id, ValueRef::make(Value::integer(1000)));
  }
  for (std::int64_t round = 1; round <= 5; ++round) {
    for (const Trees& t : all) {
      deduce(a, *t.increment);
      deduce(b, *t.increment);
    }
    expect_values(a, all, [&](std::size_t n) { return round * static_cast<std::int64_t>(n + 1); });
    expect_values(b, all,
                  [&](std::size_t n) { return 1000 + round * static_cast<std::int64_t>(n + 1); });
  }
}

TEST(NameCacheTest, StoreMadeWhereADestroyedOneWasUsesNoneOfItsCache) {
  const std::vector<Trees> all = trees(60);
  alignas(Machine) unsigned char room[sizeof(Machine)];
  auto* first = new (room) Machine;
  for (const Trees& t : all) first->bind(t.id, ValueRef::make(Value::integer(0)));
  for (const Trees& t : all) deduce(*first, *t.increment);
  expect_values(*first, all, [](std::size_t n) { return static_cast<std::int64_t>(n + 1); });
  first->~Machine();

  auto* second = new (room) Machine;
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  // Only every other name, in the opposite order: what the first store cached
  // names entries this one does not have.
  std::vector<Trees> half;
  for (std::size_t n = all.size(); n-- > 0;) {
    if (n % 2 == 0) continue;
    second->bind(all[n].id, ValueRef::make(Value::integer(-1)));
    half.push_back(all[n]);
  }
  for (std::size_t n = 0; n < all.size(); n += 2) {
    std::string message = "Value cannot be found: ";
    all[n].id.fmt(message);
    EXPECT_FAULT(deduce_expr(*second, *all[n].read), message);
    EXPECT_FAULT(deduce(*second, *all[n].increment), message);
  }
  for (const Trees& t : half) deduce(*second, *t.increment);
  for (const Trees& t : half) {
    EXPECT_EQ(int_of(deduce_expr(*second, *t.read)), int_of(second->get(t.id)));
  }
  for (std::size_t n = 1; n < all.size(); n += 2) {
    EXPECT_EQ(int_of(second->get(all[n].id)), static_cast<std::int64_t>(n));
  }
  EXPECT_EQ(bindings(*second), half.size());
  second->~Machine();
}

TEST(NameCacheTest, ClearedStoreIsRunAgain) {
  const std::vector<Trees> all = trees(60, 5);
  Machine machine;
  for (const Trees& t : all) deduce(machine, *t.set);
  for (const Trees& t : all) deduce(machine, *t.increment);
  expect_values(machine, all, [](std::size_t n) { return 5 + static_cast<std::int64_t>(n + 1); });

  machine.clear();
  for (const Trees& t : all) {
    std::string message = "Value cannot be found: ";
    t.id.fmt(message);
    EXPECT_FAULT(deduce_expr(machine, *t.read), message);
    EXPECT_FAULT(deduce(machine, *t.increment), message);
  }
  EXPECT_EQ(bindings(machine), 0u);
  // Bound again in the opposite order, so that the entries' places change.
  for (auto t = all.rbegin(); t != all.rend(); ++t) deduce(machine, *t->set);
  for (const Trees& t : all) deduce(machine, *t.increment);
  expect_values(machine, all, [](std::size_t n) { return 5 + static_cast<std::int64_t>(n + 1); });
}

// Enough names that every shard's table rebuilds its index and adds blocks
// several times after the first names' places were cached.
TEST(NameCacheTest, PlacesCachedBeforeTheTablesGrewStillHold) {
  const std::vector<Trees> all = trees(24000, 3);
  Machine machine;
  constexpr std::size_t kFirst = 8;
  for (std::size_t n = 0; n < kFirst; ++n) deduce(machine, *all[n].set);
  for (std::size_t n = kFirst; n < all.size(); ++n) {
    deduce(machine, *all[n].set);
    // The first names run again and again while the others are being added.
    for (std::size_t first = 0; first < kFirst; ++first) {
      ASSERT_EQ(int_of(deduce_expr(machine, *all[first].read)), 3);
    }
  }
  for (int round = 1; round <= 2; ++round) {
    for (const Trees& t : all) deduce(machine, *t.increment);
    expect_values(machine, all,
                  [&](std::size_t n) { return 3 + round * static_cast<std::int64_t>(n + 1); });
  }
  // The lets that added the entries, each with the place its insertion gave.
  for (const Trees& t : all) deduce(machine, *t.set);
  expect_values(machine, all, [](std::size_t) { return std::int64_t{3}; });
}

// The same trees on many stores from many threads, stores made and destroyed
// as they go, one store shared by all: each thread's counts come out exact,
// and the shared store keeps one binding a name. Meant for ThreadSanitizer too.
TEST(NameCacheTest, ManyThreadsRunTheSameTreesOnManyStores) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kNames = 12;
  constexpr int kRounds = 100;
  constexpr int kRuns = 40;
  const std::vector<Trees> all = trees(kNames, 7);
  Machine shared;
  for (const Trees& t : all) deduce(shared, *t.set);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        auto own = std::make_unique<Machine[]>(2);
        for (std::size_t m = 0; m < 2; ++m) {
          // Each store binds the names in an order of its own.
          for (std::size_t n = 0; n < kNames; ++n) {
            deduce(own[m], *all[(n + thread + m) % kNames].set);
          }
        }
        for (int run = 0; run < kRuns; ++run) {
          for (const Trees& t : all) {
            deduce(own[run % 2], *t.increment);
            deduce(shared, *t.set);
            if (int_of(deduce_expr(shared, *t.read)) != 7) ++wrong;
          }
        }
        for (std::size_t m = 0; m < 2; ++m) {
          for (std::size_t n = 0; n < kNames; ++n) {
            const std::int64_t expected = 7 + (kRuns / 2) * static_cast<std::int64_t>(n + 1);
            if (int_of(deduce_expr(own[m], *all[n].read)) != expected) ++wrong;
            if (int_of(own[m].get(all[n].id)) != expected) ++wrong;
          }
          if (bindings(own[m]) != kNames) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bindings(shared), kNames);
}

std::uint64_t cached_generation(const Expr& ident) {
  NameCache::Snapshot seen{};
  EXPECT_TRUE(std::get<Expr::Ident>(ident.v).cache.load(seen));
  return seen.generation;
}

// Two stores running one tree do not take its cache from each other at every
// lookup: the newer keeps it, and the older gets it back only after a long run
// of misses of its own.
TEST(NameCacheTest, NewerStoreKeepsTheCacheUntilAnOlderOneRunsOnAlone) {
  const ExprRef read = std::make_shared<const Expr>(Expr::ident(Identifier::s("x")));
  Machine older;
  Machine newer;
  older.bind(Identifier::s("x"), ValueRef::make(Value::integer(1)));
  newer.bind(Identifier::s("x"), ValueRef::make(Value::integer(2)));
  EXPECT_EQ(int_of(deduce_expr(older, *read)), 1);
  const std::uint64_t of_older = cached_generation(*read);
  EXPECT_NE(of_older, 0u);
  EXPECT_EQ(int_of(deduce_expr(newer, *read)), 2);
  const std::uint64_t of_newer = cached_generation(*read);
  EXPECT_NE(of_newer, of_older);
  for (int n = 0; n < 100; ++n) {
    ASSERT_EQ(int_of(deduce_expr(newer, *read)), 2);
    ASSERT_EQ(int_of(deduce_expr(older, *read)), 1);
  }
  EXPECT_EQ(cached_generation(*read), of_newer);
  for (int n = 0; n < 2048; ++n) ASSERT_EQ(int_of(deduce_expr(older, *read)), 1);
  EXPECT_EQ(cached_generation(*read), of_older);
}

// A call's function name has a cache of its own: each store runs its own
// function, and a cleared store has none.
TEST(NameCacheTest, OneCallRunsEachStoresOwnFunction) {
  const auto counts = std::make_shared<testing::Counts>();
  const auto adding = [&](std::int64_t offset) {
    return ValueRef::make(
        Value::function(testing::CountingFunction::make(counts, [offset](ValueRef argument) {
          return Value::integer(int_of(argument) + offset);
        })));
  };
  const Identifier f = name(4);
  const ExprRef call =
      std::make_shared<const Expr>(Expr::call(f, Expr::literal(Value::integer(1))));
  Machine a;
  Machine b;
  // Other names first in b, so that f's entry sits elsewhere there.
  for (std::size_t n = 5; n < 40; ++n) b.bind(name(n), ValueRef::make(Value::integer(0)));
  a.bind(f, adding(10));
  b.bind(f, adding(20));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(int_of(deduce_expr(a, *call)), 11);
    EXPECT_EQ(int_of(deduce_expr(b, *call)), 21);
  }
  b.clear();
  std::string message = "Value cannot be found: ";
  f.fmt(message);
  EXPECT_FAULT(deduce_expr(b, *call), message);
  b.bind(f, adding(30));
  EXPECT_EQ(int_of(deduce_expr(b, *call)), 31);
  EXPECT_EQ(int_of(deduce_expr(a, *call)), 11);
}

TEST(NameCacheTest, CopiedNodeStartsEmptyAndRunsAlike) {
  const std::vector<Trees> all = trees(10, 1);
  Machine machine;
  for (const Trees& t : all) deduce(machine, *t.set);
  for (const Trees& t : all) deduce(machine, *t.increment);
  // Copies, made after the originals cached, and given another store.
  Machine other;
  for (auto t = all.rbegin(); t != all.rend(); ++t) deduce(other, t->set->copy());
  for (const Trees& t : all) deduce(other, t.increment->copy());
  for (std::size_t n = 0; n < all.size(); ++n) {
    EXPECT_EQ(int_of(deduce_expr(other, all[n].read->copy())), 2 + static_cast<std::int64_t>(n));
    EXPECT_EQ(int_of(other.get(all[n].id)), 2 + static_cast<std::int64_t>(n));
  }
}

}  // namespace
}  // namespace vell
