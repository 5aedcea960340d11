// Memory of value blocks going back to the system: a large value dropped
// gives its chunks back, wherever it is dropped, and values made afterwards
// in chunks taken again are whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "box_cache.hpp"
#include "box_pool_counts.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

// The block of one value: the box's size, which the cache serves.
constexpr std::size_t kBlockBytes = 48;

std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * 4096 : 0;
}

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

ValueRef make_vector(std::int64_t count, std::int64_t first) {
  std::vector<ValueRef> items;
  items.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i)
    items.push_back(ValueRef::make(Value::integer(first + i)));
  return ValueRef::make(Value::vector(std::move(items)));
}

bool whole(const ValueRef& vector, std::int64_t first) {
  const auto& items = std::get<Value::Vector>(vector->v).items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (int_of(items[i]) != first + static_cast<std::int64_t>(i) || items[i].use_count() != 1) {
      return false;
    }
  }
  return true;
}

// Two million numbers take 96 MB of blocks. Once the vector is gone, at least
// four fifths of that is resident no more: the vector's own array of
// references (16 MB) is not counted on, since the allocator may keep it, as
// the sanitizers' allocators do.
TEST(BoxPoolMemoryTest, ResidentMemoryFallsAfterALargeValueIsDropped) {
  constexpr std::int64_t kValues = 2'000'000;
  constexpr std::size_t kExpectedFall = kValues * kBlockBytes * 4 / 5;
  ASSERT_NE(resident_bytes(), 0u) << "no /proc/self/statm";
  struct Case {
    const char* name;
    bool dropped_by_maker;
  };
  const Case cases[] = {
      {"dropped on the thread that made it", true},
      {"dropped on another thread", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueRef vector;
    std::size_t peak = 0;
    std::thread([&] {
      vector = make_vector(kValues, 0);
      if (c.dropped_by_maker) {
        peak = resident_bytes();
        vector.reset();
      }
    }).join();
    if (!c.dropped_by_maker) {
      peak = resident_bytes();
      std::thread([&] { vector.reset(); }).join();
    }
    const std::size_t after = resident_bytes();
    EXPECT_GE(peak, after + kExpectedFall) << "peak " << peak << ", after " << after;
    // The memory is taken again for the next large value, which is whole.
    std::thread([&] {
      const ValueRef again = make_vector(kValues, 5);
      EXPECT_TRUE(whole(again, 5));
    }).join();
  }
}

// What the pool keeps once a large value is gone, by its own counts. Its last
// look for empty chunks left only the blocks of chunks still partly in use,
// and it has been given fewer than trim_floor blocks since: so it keeps no
// more committed chunks than before the value was made, plus its reserve of
// empty ones, the chunks those free blocks fill, and the few that threads'
// lists and the chunk being carved keep partly used. Made and dropped again
// and again, the values take back chunks given away, and the reserve grows,
// up to its bound.
TEST(BoxPoolMemoryTest, PoolKeepsABoundedReserveAfterLargeValuesAreDropped) {
  constexpr std::int64_t kValues = 1'000'000;
  for (const int rounds : {1, 4}) {
    SCOPED_TRACE(rounds);
    const BoxPoolCounts before = box_pool_counts();
    const std::size_t blocks_per_chunk = before.chunk_bytes / kBlockBytes;
    std::size_t peak_chunks = 0;
    for (int round = 0; round < rounds; ++round) {
      std::thread([&] {
        ValueRef vector = make_vector(kValues, round);
        peak_chunks = box_pool_counts().committed_chunks;
        EXPECT_TRUE(whole(vector, round));
        vector.reset();
      }).join();
    }
    const BoxPoolCounts after = box_pool_counts();
    EXPECT_GE(peak_chunks, kValues / blocks_per_chunk);
    const std::size_t slack = 3;
    EXPECT_LT(after.free_blocks, after.trim_floor + slack * blocks_per_chunk);
    EXPECT_LE(after.reserve_chunks, after.max_reserve_chunks);
    const std::size_t kept = after.reserve_chunks + after.trim_floor / blocks_per_chunk + 1 + slack;
    EXPECT_LE(after.committed_chunks, before.committed_chunks + kept);
    EXPECT_GE(after.empty_chunks, peak_chunks - after.committed_chunks);
  }
}

// Threads making large vectors and dropping each other's, all at once: blocks
// go through the pool while it empties chunks and takes them again, and every
// value read back is the one made.
TEST(BoxPoolMemoryTest, ThreadsDroppingEachOthersLargeValuesWhileChunksAreEmptied) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  constexpr std::int64_t kEach = 150'000;
  std::vector<ValueRef> made(kThreads);
  std::atomic<int> wrong{0};
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::int64_t first = static_cast<std::int64_t>(r) * 1'000'000 + t;
        made[static_cast<std::size_t>(t)] = make_vector(kEach, first);
        arrived.fetch_add(1);
        while (arrived.load() < (2 * r + 1) * kThreads) std::this_thread::yield();
        ValueRef& theirs = made[static_cast<std::size_t>((t + 1) % kThreads)];
        if (!whole(theirs, first - t + (t + 1) % kThreads)) wrong++;
        theirs.reset();
        arrived.fetch_add(1);
        while (arrived.load() < (2 * r + 2) * kThreads) std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every value is gone; one more, dropped, brings the pool's next look for
  // empty chunks, which finds all but a few of them.
  const BoxPoolCounts before = box_pool_counts();
  std::thread([&] {
    // More than the pool holds and than it waits for between looks, whatever
    // its last look left.
    ValueRef last =
        make_vector(static_cast<std::int64_t>(before.free_blocks + 2 * before.trim_floor), 0);
  }).join();
  const BoxPoolCounts after = box_pool_counts();
  const std::size_t blocks_per_chunk = after.chunk_bytes / kBlockBytes;
  const std::size_t slack = 3 + kThreads;
  EXPECT_LE(after.committed_chunks,
            after.reserve_chunks + after.trim_floor / blocks_per_chunk + 1 + slack);
}

}  // namespace
}  // namespace vell
