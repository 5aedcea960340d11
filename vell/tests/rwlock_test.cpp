// The shard lock: mutual exclusion under readers and writers (also readers
// that count in shared rows), readers that share, locks of one table that stay
// independent, a writer that gets in under a stream of readers, and the
// hand-overs through the sleeping path (holders that keep the lock long enough
// for the waiters to stop spinning and sleep).
#include "rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vell {
namespace {

// Runs the bodies on threads of their own and joins them. A lost wake-up
// shows as a thread that never returns: after a minute, far beyond any
// legitimate wait here, the test ends the process with a message instead of
// hanging the suite.
void run_threads(const std::vector<std::function<void()>>& bodies) {
  std::mutex m;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&, body] {
      body();
      std::lock_guard guard(m);
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock guard(m);
    if (!cv.wait_for(guard, std::chrono::minutes(1), [&] { return finished == bodies.size(); })) {
      std::fprintf(stderr, "RwLock test: threads still blocked after a minute\n");
      std::abort();
    }
  }
  for (std::thread& t : threads) t.join();
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// What the lock guards: a pair a writer changes one half at a time, so a
// reader or writer that overlaps a writer sees the halves differ, plus counts
// of the threads inside that every entrant checks.
struct Guarded {
  RwLock lock;
  ReaderCounts counts{1};
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> most_readers_inside{0};
  std::uint64_t first = 0;   // written under the exclusive lock only
  std::uint64_t second = 0;  // equals `first` outside a writer
  std::atomic<int> violations{0};

  void read(std::chrono::microseconds hold) {
    RwLock::SharedGuard guard(lock, counts, 0);
    const int inside = readers_inside.fetch_add(1) + 1;
    int most = most_readers_inside.load();
    while (inside > most && !most_readers_inside.compare_exchange_weak(most, inside)) {
    }
    if (writers_inside.load() != 0) violations.fetch_add(1);
    const std::uint64_t a = first;
    if (hold.count() != 0) std::this_thread::sleep_for(hold);
    if (second != a) violations.fetch_add(1);
    readers_inside.fetch_sub(1);
  }

  void write(std::chrono::microseconds hold) {
    RwLock::UniqueGuard guard(lock, counts, 0);
    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) violations.fetch_add(1);
    ++first;
    if (hold.count() != 0) std::this_thread::sleep_for(hold);
    ++second;
    writers_inside.fetch_sub(1);
  }
};

struct StressCase {
  const char* name;
  int readers;
  int writers;
  int operations;  // per thread
  std::chrono::microseconds hold;
};

TEST(RwLockTest, ReadersAndWritersExcludeEachOther) {
  using std::chrono::microseconds;
  const StressCase cases[] = {
      // Tiny critical sections: waiters get in by spinning.
      {"spinning", 6, 4, 20000, microseconds(0)},
      {"writers only", 0, 8, 20000, microseconds(0)},
      // Holders that sleep: waiters run out of spins and sleep on the word.
      {"sleeping", 4, 3, 150, microseconds(200)},
      // Every hand-over a wake-up of one sleeper among many.
      {"sleeping writers only", 0, 8, 100, microseconds(200)},
      // Readers asleep behind a writer come in by passing the wake-up on.
      {"sleeping readers behind a writer", 7, 1, 150, microseconds(200)},
      // More readers than rows of their own: some share a row.
      {"shared rows", static_cast<int>(ReaderSlots::row_count()) + 4, 2, 2000, microseconds(0)},
  };
  for (const StressCase& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g;
    std::vector<std::function<void()>> bodies;
    for (int r = 0; r < c.readers; ++r) {
      bodies.push_back([&] {
        for (int i = 0; i < c.operations; ++i) g.read(c.hold);
      });
    }
    for (int w = 0; w < c.writers; ++w) {
      bodies.push_back([&] {
        for (int i = 0; i < c.operations; ++i) g.write(c.hold);
      });
    }
    run_threads(bodies);
    EXPECT_EQ(g.violations.load(), 0);
    const std::uint64_t writes = static_cast<std::uint64_t>(c.writers) * c.operations;
    EXPECT_EQ(g.first, writes);
    EXPECT_EQ(g.second, writes);
  }
}

// Two readers are inside at once: the first waits inside until the second
// has entered, which an exclusive lock would never allow.
TEST(RwLockTest, ReadersShareTheLock) {
  RwLock lock;
  ReaderCounts counts(1);
  std::atomic<bool> second_inside{false};
  run_threads({
      [&] {
        RwLock::SharedGuard guard(lock, counts, 0);
        while (!second_inside.load()) std::this_thread::yield();
      },
      [&] {
        RwLock::SharedGuard guard(lock, counts, 0);
        second_inside.store(true);
      },
  });
  // Both gave the lock back: a writer gets in.
  RwLock::UniqueGuard guard(lock, counts, 0);
  EXPECT_TRUE(second_inside.load());
}

// The locks of one table count their readers in columns of their own: a
// reader inside one lock keeps no writer out of its neighbours, in the same
// row or in another.
TEST(RwLockTest, LocksOfOneTableAreIndependent) {
  constexpr std::size_t kLocks = 20;  // more than one cache line of counts
  ReaderCounts counts(kLocks);
  std::vector<RwLock> locks(kLocks);
  for (std::size_t held = 0; held < kLocks; held += 7) {
    SCOPED_TRACE(held);
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    run_threads({
        [&] {
          RwLock::SharedGuard guard(locks[held], counts, held);
          inside.store(true);
          while (!done.load()) std::this_thread::yield();
        },
        [&] {
          while (!inside.load()) std::this_thread::yield();
          for (std::size_t other = 0; other < kLocks; ++other) {
            if (other == held) continue;
            { RwLock::UniqueGuard guard(locks[other], counts, other); }
            // A shared lock given back in this thread's row leaves nothing behind.
            { RwLock::SharedGuard guard(locks[other], counts, other); }
            RwLock::UniqueGuard guard(locks[other], counts, other);
          }
          done.store(true);
        },
    });
  }
}

// A writer reads only the rows its lock has noted: a reader in a row that
// never read the lock before, coming in after many writes, keeps the writer
// out all the same. Each round a new lock, so that its first reader is one
// the lock has never seen; the reader threads stay alive, so that each round's
// reader counts in a row of its own that the earlier locks never noted, the
// rows of other locks of the table already made.
TEST(RwLockTest, AReaderInARowNewToTheLockKeepsTheWriterOut) {
  constexpr std::size_t kLocks = 4;
  ReaderCounts counts(kLocks);
  std::vector<RwLock> locks(kLocks);
  std::atomic<bool> finish{false};
  std::vector<std::thread> readers;
  for (std::size_t round = 0; round < kLocks; ++round) {
    SCOPED_TRACE(round);
    RwLock& lock = locks[round];
    // Written many times, by this thread alone, before any reader came.
    for (int i = 0; i < 1000; ++i) RwLock::UniqueGuard guard(lock, counts, round);
    std::atomic<bool> inside{false};
    std::atomic<bool> leaving{false};
    std::atomic<bool> released{false};
    readers.emplace_back([&, round] {
      // Rows of the earlier locks first: the row is made before this lock sees it.
      for (std::size_t other = 0; other < round; ++other) {
        RwLock::SharedGuard guard(locks[other], counts, other);
      }
      {
        RwLock::SharedGuard guard(lock, counts, round);
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        leaving.store(true);
      }
      released.store(true);
      while (!finish.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inside.load()) std::this_thread::yield();
    {
      RwLock::UniqueGuard guard(lock, counts, round);
      EXPECT_TRUE(leaving.load());
    }
    while (!released.load()) std::this_thread::yield();
  }
  finish.store(true);
  for (std::thread& reader : readers) reader.join();
}

// A writer forgets, now and then, the rows it found idle, so that a thread
// that read a lock once and went elsewhere stops costing its writers a row:
// that reader, coming back, notes its row again and keeps the writer out.
TEST(RwLockTest, AReaderInARowTheLockForgotKeepsTheWriterOut) {
  RwLock lock;
  ReaderCounts counts(1);
  std::atomic<std::uint64_t> reader_row{0};
  std::atomic<bool> come_back{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> leaving{false};
  std::thread reader([&] {
    {
      RwLock::SharedGuard guard(lock, counts, 0);
    }
    reader_row.store(lock.noted_rows());
    while (!come_back.load()) std::this_thread::yield();
    RwLock::SharedGuard guard(lock, counts, 0);
    inside.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leaving.store(true);
  });
  while (reader_row.load() == 0) std::this_thread::yield();
  // Many writes while the reader is away: enough for several forgettings.
  for (int i = 0; i < 2000; ++i) RwLock::UniqueGuard guard(lock, counts, 0);
  EXPECT_EQ(lock.noted_rows() & reader_row.load(), 0u) << "the idle row was never forgotten";
  come_back.store(true);
  while (!inside.load()) std::this_thread::yield();
  EXPECT_NE(lock.noted_rows() & reader_row.load(), 0u);
  {
    RwLock::UniqueGuard guard(lock, counts, 0);
    EXPECT_TRUE(leaving.load());
  }
  reader.join();
}

// Readers that overlap without pause, so the lock is never free of them: a
// writer still gets in, again and again, because new readers wait for it.
TEST(RwLockTest, WriterGetsInUnderContinuousReaders) {
  constexpr int kReaders = 6;
  constexpr std::uint64_t kWrites = 300;
  Guarded g;
  std::atomic<bool> stop{false};
  std::atomic<int> readers_started{0};
  std::vector<std::function<void()>> bodies;
  for (int r = 0; r < kReaders; ++r) {
    bodies.push_back([&] {
      readers_started.fetch_add(1);
      while (!stop.load()) g.read(std::chrono::microseconds(20));
    });
  }
  bodies.push_back([&] {
    while (readers_started.load() < kReaders) std::this_thread::yield();
    for (std::uint64_t i = 0; i < kWrites; ++i) g.write(std::chrono::microseconds(0));
    stop.store(true);
  });
  run_threads(bodies);
  EXPECT_EQ(g.violations.load(), 0);
  EXPECT_EQ(g.first, kWrites);
}

// The hand-over most exposed to a lost wake-up: a writer that ran out of
// spins waiting for readers and sleeps until the last of them leaves. Readers
// hold the lock about as long as the writer spins, so the writer goes to sleep
// while readers are leaving, again and again; a leaving reader that misses the
// writer's flag while the writer misses its leaving leaves the writer asleep
// for good, which run_threads reports after a minute.
TEST(RwLockTest, WriterSleepingOnReadersIsWoken) {
  struct Case {
    const char* name;
    int readers;
    int writers;
    int hold_spins;  // rounds a reader holds the lock
  };
  const Case cases[] = {
      {"one reader", 1, 1, 300},
      {"readers leaving together", 4, 1, 300},
      {"writers taking turns", 4, 2, 300},
  };
  // Enough rounds that the protocol without its fence hangs in most runs.
  constexpr int kWrites = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g;
    std::atomic<int> writers_left{c.writers};
    std::vector<std::function<void()>> bodies;
    for (int r = 0; r < c.readers; ++r) {
      bodies.push_back([&] {
        while (writers_left.load(std::memory_order_relaxed) != 0) {
          RwLock::SharedGuard guard(g.lock, g.counts, 0);
          if (g.first != g.second) g.violations.fetch_add(1);
          for (int i = 0; i < c.hold_spins; ++i) spin_pause();
        }
      });
    }
    for (int w = 0; w < c.writers; ++w) {
      bodies.push_back([&] {
        for (int i = 0; i < kWrites; ++i) g.write(std::chrono::microseconds(0));
        writers_left.fetch_sub(1);
      });
    }
    run_threads(bodies);
    EXPECT_EQ(g.violations.load(), 0);
    EXPECT_EQ(g.first, static_cast<std::uint64_t>(c.writers) * kWrites);
  }
}

// The hand-overs that need a wake-up: the last reader out lets in a writer
// that fell asleep, and a writer's release lets in the readers and the
// writer asleep behind it. Every thread enters in order, which the log shows.
TEST(RwLockTest, SleepersAreWokenByTheRelease) {
  RwLock lock;
  ReaderCounts counts(1);
  std::mutex log_lock;
  std::vector<char> log;
  auto note = [&](char event) {
    std::lock_guard guard(log_lock);
    log.push_back(event);
  };
  std::atomic<bool> reader_in{false};
  std::atomic<bool> writer_in{false};
  run_threads({
      [&] {
        RwLock::SharedGuard guard(lock, counts, 0);
        reader_in.store(true);
        // Long enough for the writer below to stop spinning and sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note('r');
      },
      [&] {
        while (!reader_in.load()) std::this_thread::yield();
        RwLock::UniqueGuard guard(lock, counts, 0);
        writer_in.store(true);
        note('W');
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note('w');
      },
      [&] {
        while (!writer_in.load()) std::this_thread::yield();
        RwLock::SharedGuard guard(lock, counts, 0);
        note('R');
      },
      [&] {
        while (!writer_in.load()) std::this_thread::yield();
        RwLock::UniqueGuard guard(lock, counts, 0);
        note('X');
      },
  });
  ASSERT_EQ(log.size(), 5u);
  const std::vector<char> start(log.begin(), log.begin() + 3);
  EXPECT_EQ(start, (std::vector<char>{'r', 'W', 'w'}));
}

}  // namespace
}  // namespace vell
