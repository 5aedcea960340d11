// Releasing one shared value from many threads at once: whatever the order of
// the releases, and however the holders copy their references meanwhile, the
// value is freed exactly once, by the last of them, and never while a holder
// still reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/counting_function.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

struct Case {
  int holders;
  int copies;  // extra references each holder makes and drops before its own
};

TEST(ValueRefConcurrencyTest, LastOfManyHoldersFreesTheValueOnce) {
  constexpr int kRounds = 100;
  const Case cases[] = {{2, 0}, {3, 1}, {8, 0}, {8, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.holders << " holders, " << c.copies << " copies");
    auto counts = std::make_shared<testing::Counts>();
    std::atomic<int> wrong{0};
    for (int round = 0; round < kRounds; ++round) {
      // A vector holding a function and a long string: freeing it frees both,
      // so a second free or a read after the free shows under the sanitizers,
      // and the function's destructor counts the frees.
      std::vector<ValueRef> items;
      items.push_back(ValueRef::make(Value::function(testing::CountingFunction::make(counts))));
      items.push_back(ValueRef::make(Value::string(std::string(64, 'v'))));
      ValueRef value = ValueRef::make(Value::vector(std::move(items)));
      std::vector<ValueRef> held(static_cast<std::size_t>(c.holders), value);
      value.reset();
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (ValueRef& mine : held) {
        threads.emplace_back([&, mine = std::move(mine)]() mutable {
          ready.fetch_add(1);
          while (ready.load() < c.holders) std::this_thread::yield();
          for (int k = 0; k < c.copies; ++k) {
            const ValueRef copy = mine;
            const auto& vector = std::get<Value::Vector>(copy->v);
            if (std::get<Value::String>(vector.items[1]->v).value.size() != 64) wrong++;
          }
          mine.reset();
        });
      }
      for (std::thread& thread : threads) thread.join();
      ASSERT_EQ(counts->destructions.load(), round + 1);
    }
    EXPECT_EQ(counts->alive.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
  }
}

// One thread alone: every reference but the last leaves the value alone.
TEST(ValueRefConcurrencyTest, OnlyTheLastReferenceFrees) {
  auto counts = std::make_shared<testing::Counts>();
  ValueRef first = ValueRef::make(Value::function(testing::CountingFunction::make(counts)));
  ValueRef second = first;
  ValueRef third = second;
  EXPECT_EQ(first.use_count(), 3u);
  second.reset();
  EXPECT_EQ(first.use_count(), 2u);
  first.reset();
  EXPECT_EQ(counts->destructions.load(), 0);
  EXPECT_EQ(third.use_count(), 1u);
  third.reset();
  EXPECT_EQ(counts->destructions.load(), 1);
}

}  // namespace
}  // namespace vell
