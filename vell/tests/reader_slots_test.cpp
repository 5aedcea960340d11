// Reader slots: rows of their own for threads alive at once, shared rows
// beyond them, rows given back at thread exit, locks still usable from a
// thread's last destructors, and count tables whose rows never share a line.
#include "reader_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "process_fence.hpp"
#include "rwlock.hpp"

namespace vell {
namespace {

TEST(ReaderSlotsTest, OwnRowsFollowTheProcessors) {
  const struct {
    std::size_t processors, rows;
  } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 9}, {16, 16}, {32, 32}, {33, 32}, {1000, 32}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReaderSlots::own_rows_for(c.processors), c.rows) << c.processors;
  }
  EXPECT_EQ(ReaderSlots::row_count(), ReaderSlots::own_rows() + ReaderSlots::kSharedRows);
}

ReaderSlots::Slot slot_of_new_thread() {
  ReaderSlots::Slot slot{};
  std::thread([&] { slot = ReaderSlots::mine(); }).join();
  return slot;
}

// A row comes back when its thread ends, and writers then read no more rows
// than before.
TEST(ReaderSlotsTest, ARowComesBackWhenItsThreadEnds) {
  const std::size_t rows_before = ReaderSlots::rows_in_use();
  const ReaderSlots::Slot first = slot_of_new_thread();
  const ReaderSlots::Slot second = slot_of_new_thread();
  EXPECT_FALSE(first.shared);
  EXPECT_FALSE(second.shared);
  EXPECT_LT(first.row, ReaderSlots::own_rows());
  EXPECT_EQ(second.row, first.row);
  EXPECT_EQ(ReaderSlots::rows_in_use(), rows_before);
}

// Every thread holds its slot until all have one: those that found a free own
// row hold distinct ones, the rest count in the shared rows, and writers read
// every row until the threads have ended.
TEST(ReaderSlotsTest, ThreadsBeyondTheOwnRowsShare) {
  const std::size_t rows_before = ReaderSlots::rows_in_use();
  const std::size_t own = ReaderSlots::own_rows();
  const std::size_t threads = own + 3;
  std::vector<ReaderSlots::Slot> slots(threads);
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      slots[t] = ReaderSlots::mine();
      taken.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  }
  while (taken.load() < threads) std::this_thread::yield();
  const std::size_t rows_while_held = ReaderSlots::rows_in_use();
  release.store(true);
  for (std::thread& t : pool) t.join();
  std::set<std::uint32_t> own_rows;
  std::size_t sharing = 0;
  for (const ReaderSlots::Slot& slot : slots) {
    // A plain store gives a count back only where a writer can fence the
    // thread from outside; elsewhere a writer could sleep through its leaving.
    EXPECT_EQ(slot.plain_release, !slot.shared && process_fence_available()) << slot.row;
    if (slot.shared) {
      ++sharing;
      EXPECT_GE(slot.row, own);
      EXPECT_LT(slot.row, ReaderSlots::row_count());
    } else {
      EXPECT_LT(slot.row, own);
      EXPECT_TRUE(own_rows.insert(slot.row).second) << "row " << slot.row << " given twice";
    }
  }
  EXPECT_GE(sharing, 3u);
  EXPECT_EQ(rows_while_held, ReaderSlots::row_count());
  EXPECT_EQ(ReaderSlots::rows_in_use(), rows_before);
}

// A thread-local whose destructor reads under the lock after the thread's row
// was given back, as a value freed by a late destructor may.
struct LateReader {
  RwLock* lock = nullptr;
  ReaderCounts* counts = nullptr;
  ReaderSlots::Slot* seen = nullptr;
  ~LateReader() {
    if (lock == nullptr) return;
    RwLock::SharedGuard guard(*lock, *counts, 0);
    *seen = ReaderSlots::mine();
  }
};
thread_local LateReader late_reader;

TEST(ReaderSlotsTest, ALockTakenAfterTheRowWasGivenBackCountsInASharedRow) {
  RwLock lock;
  ReaderCounts counts(1);
  ReaderSlots::Slot during{};
  ReaderSlots::Slot after{};
  std::thread([&] {
    // Constructed first, so destroyed after the row is given back.
    late_reader.lock = &lock;
    late_reader.counts = &counts;
    late_reader.seen = &after;
    RwLock::SharedGuard guard(lock, counts, 0);
    during = ReaderSlots::mine();
  }).join();
  EXPECT_FALSE(during.shared);
  EXPECT_TRUE(after.shared);
  EXPECT_EQ(counts.at(after.row, 0).load(), 0u);
  EXPECT_EQ(counts.at(during.row, 0).load(), 0u);
  // Nothing is left counted: a writer gets in.
  RwLock::UniqueGuard guard(lock, counts, 0);
}

// A writer of one lock reads that lock's count in every row; a reader of
// another lock must not be writing the same line.
TEST(ReaderCountsTest, EveryCountOnACacheLineOfItsOwn) {
  const std::size_t rows = ReaderSlots::row_count();
  for (const std::size_t locks : {1, 15, 16, 17, 64}) {
    SCOPED_TRACE(locks);
    ReaderCounts counts(locks);
    EXPECT_EQ(counts.bytes(), 0u);
    std::set<std::uintptr_t> lines;
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t lock = 0; lock < locks; ++lock) {
        ASSERT_EQ(counts.find(row, lock), nullptr);
      }
      for (std::size_t lock = 0; lock < locks; ++lock) {
        std::atomic<std::uint32_t>& count = counts.at(row, lock);
        const auto address = reinterpret_cast<std::uintptr_t>(&count);
        EXPECT_EQ(address % 64, 0u);
        EXPECT_TRUE(lines.insert(address / 64).second) << row << " " << lock;
        EXPECT_EQ(count.load(), 0u);
        EXPECT_EQ(counts.find(row, lock), &count);
      }
      EXPECT_EQ(counts.bytes(), (row + 1) * locks * 64);
    }
  }
}

// Threads sharing a row may make it at the same moment: all count in one.
TEST(ReaderCountsTest, ARowMadeByManyThreadsAtOnceIsOneRow) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    ReaderCounts counts(4);
    const std::size_t row = ReaderSlots::row_count() - 1;
    std::atomic<int> ready{0};
    std::atomic<std::uint32_t>* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        seen[t] = &counts.at(row, 3);
        seen[t]->fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen[0]->load(), static_cast<std::uint32_t>(kThreads));
    EXPECT_EQ(counts.bytes(), 4u * 64);
  }
}

}  // namespace
}  // namespace vell
