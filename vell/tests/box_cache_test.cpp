// The per-thread cache of value blocks: blocks freed on another thread, the
// limit of a list, values released while a thread ends, and the pool that
// lets every freed block serve again. The sanitizer builds add what these
// cannot see: use of a cached block (poisoned), blocks shared between threads
// without order (races) and chunks nothing refers to (leaks).
#include "box_cache.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include "vell/value.hpp"

namespace vell {
namespace {

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

std::vector<ValueRef> make_ints(std::int64_t count, std::int64_t first) {
  std::vector<ValueRef> values;
  for (std::int64_t i = 0; i < count; ++i) {
    values.push_back(ValueRef::make(Value::integer(first + i)));
  }
  return values;
}

// Values made on one thread and freed on another: the freeing thread keeps
// the blocks, up to its limit, and new values it makes in them are whole.
TEST(BoxCacheTest, BlocksFreedOnAnotherThreadServeThatThread) {
  struct Case {
    std::int64_t made;
    std::uint32_t cached_after_release;
  };
  const Case cases[] = {
      {10, 10},
      {BoxCache::kCapacity, BoxCache::kCapacity},
      {3 * BoxCache::kCapacity, BoxCache::kCapacity},  // the rest go to the pool
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    std::vector<ValueRef> values;
    std::thread([&] { values = make_ints(c.made, 0); }).join();
    std::thread([&] {
      EXPECT_EQ(BoxCache::cached(), 0u);
      values.clear();
      EXPECT_EQ(BoxCache::cached(), c.cached_after_release);
      const std::vector<ValueRef> again = make_ints(c.made, 1000);
      EXPECT_EQ(BoxCache::cached(), 0u);
      for (std::int64_t i = 0; i < c.made; ++i) {
        ASSERT_EQ(int_of(again[static_cast<std::size_t>(i)]), 1000 + i);
        ASSERT_EQ(again[static_cast<std::size_t>(i)].use_count(), 1u);
      }
    }).join();
  }
}

// A value freed by the destructor of a thread-local that outlives the list's
// own clean-up at thread exit goes to the pool, not to a list that is never
// emptied again.
TEST(BoxCacheTest, ValuesFreedAfterTheThreadsListIsGoneAreNotCached) {
  static std::atomic<int> cached_at_exit{-1};
  struct Holder {
    ValueRef value;
    ~Holder() {
      value.reset();
      cached_at_exit.store(static_cast<int>(BoxCache::cached()));
    }
  };
  std::thread([] {
    // Constructed before the list's clean-up is registered, so destroyed after it.
    thread_local Holder holder;
    holder.value = ValueRef::make(Value::integer(1));
    // The first take filled the list, and registered the clean-up.
    const std::uint32_t before = BoxCache::cached();
    ValueRef::make(Value::integer(2)).reset();
    EXPECT_EQ(BoxCache::cached(), before);
  }).join();
  EXPECT_EQ(cached_at_exit.load(), 0);
}

// A vector's elements freed by the same release reuse the cache as well: the
// whole value is freed, and made again from the blocks, intact.
TEST(BoxCacheTest, NestedValuesAreFreedIntoTheCache) {
  std::thread([] {
    std::uint32_t before = 0;
    {
      ValueRef vector = ValueRef::make(Value::vector(make_ints(20, 0)));
      before = BoxCache::cached();
    }
    EXPECT_EQ(BoxCache::cached(), before + 21);  // the vector and its elements
    const std::vector<ValueRef> again = make_ints(21, 50);
    EXPECT_EQ(BoxCache::cached(), before);
    for (std::int64_t i = 0; i < 21; ++i) {
      EXPECT_EQ(int_of(again[static_cast<std::size_t>(i)]), 50 + i);
    }
  }).join();
}

// Blocks freed on threads that have ended serve the values of later threads:
// making and freeing the same number of values again and again, on new
// threads each time, carves nothing after the first round.
TEST(BoxCacheTest, BlocksOfEndedThreadsAreUsedAgain) {
  constexpr std::int64_t kValues = 20 * BoxCache::kCapacity;
  const auto round = [&](std::int64_t first) {
    std::vector<ValueRef> values;
    std::thread([&] { values = make_ints(kValues, first); }).join();
    std::thread([&] {
      for (std::int64_t i = 0; i < kValues; ++i) {
        ASSERT_EQ(int_of(values[static_cast<std::size_t>(i)]), first + i);
      }
      values.clear();
    }).join();
  };
  round(0);
  const std::size_t carved = BoxCache::carved();
  EXPECT_GE(carved, static_cast<std::size_t>(kValues));
  for (std::int64_t r = 1; r <= 5; ++r) round(r * kValues);
  EXPECT_EQ(BoxCache::carved(), carved);
}

// Threads that make values and hand them to each other to free, all at once:
// blocks move between the threads' lists and the pool in both directions, and
// every value read back is the one made.
TEST(BoxCacheConcurrencyTest, ThreadsMakingAndFreeingEachOthersValues) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr std::int64_t kEach = 3 * BoxCache::kCapacity / 2;
  std::vector<std::vector<ValueRef>> made(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::atomic<int> arrived{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        made[static_cast<std::size_t>(t)] = make_ints(kEach, r * 1000 + t);
        // Every thread arrives twice a round: once its values are made, and
        // once it has freed its neighbour's, so that nobody makes the next
        // round's while a neighbour still reads this one's.
        arrived.fetch_add(1);
        while (arrived.load() < (2 * r + 1) * kThreads) std::this_thread::yield();
        std::vector<ValueRef>& theirs = made[static_cast<std::size_t>((t + 1) % kThreads)];
        const std::int64_t first = r * 1000 + (t + 1) % kThreads;
        for (std::int64_t i = 0; i < kEach; ++i) {
          if (int_of(theirs[static_cast<std::size_t>(i)]) != first + i) wrong++;
        }
        theirs.clear();
        arrived.fetch_add(1);
        while (arrived.load() < (2 * r + 2) * kThreads) std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Forking while another thread moves blocks to and from the pool: the child
// makes and frees values of its own through the pool. Were the pool's lock
// held by the other thread at the fork, the child would wait for it forever
// (and the test runner's time limit would end the test).
TEST(BoxPoolForkTest, ChildrenForkedDuringPoolTrafficCanUseThePool) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The child allocates; the allocator of this compiler's Address and Thread
  // sanitizers is not safe to use in a child forked while another thread
  // allocates (its lock can be left held), so the child would hang there, not
  // in the pool.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with threads";
#endif
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop.load()) {
      std::vector<ValueRef> values = make_ints(4 * BoxCache::kCapacity, 0);
      values.clear();
    }
  });
  for (int child = 0; child < 50; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<ValueRef> values = make_ints(4 * BoxCache::kCapacity, 7);
      const bool whole = int_of(values.back()) == 7 + 4 * BoxCache::kCapacity - 1;
      values.clear();
      _exit(whole ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop.store(true);
  traffic.join();
}

}  // namespace
}  // namespace vell
