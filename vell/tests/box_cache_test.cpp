// The per-thread cache of value blocks: blocks freed on another thread, the
// limit of a list, and values released while a thread ends. The sanitizer
// builds add what these cannot see: use of a cached block (poisoned) and
// blocks left behind at thread exit (leaks).
#include "vell/box_cache.hpp"

#include <gtest/gtest.h>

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
      {3 * BoxCache::kCapacity, BoxCache::kCapacity},  // the rest go back to the allocator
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
// own clean-up at thread exit goes to the allocator, not to a list that is
// never emptied again.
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
    ValueRef::make(Value::integer(2)).reset();  // the first give: registers the clean-up
    EXPECT_EQ(BoxCache::cached(), 1u);
  }).join();
  EXPECT_EQ(cached_at_exit.load(), 0);
}

// A vector's elements freed by the same release reuse the cache as well: the
// whole value is freed, and made again from the blocks, intact.
TEST(BoxCacheTest, NestedValuesAreFreedIntoTheCache) {
  std::thread([] {
    {
      ValueRef vector = ValueRef::make(Value::vector(make_ints(20, 0)));
      EXPECT_EQ(BoxCache::cached(), 0u);
    }
    EXPECT_EQ(BoxCache::cached(), 21u);  // the vector and its elements
    const std::vector<ValueRef> again = make_ints(21, 50);
    EXPECT_EQ(BoxCache::cached(), 0u);
    for (std::int64_t i = 0; i < 21; ++i) {
      EXPECT_EQ(int_of(again[static_cast<std::size_t>(i)]), 50 + i);
    }
  }).join();
}

}  // namespace
}  // namespace vell
