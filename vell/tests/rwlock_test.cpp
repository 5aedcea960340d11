// The shard lock: mutual exclusion under readers and writers, readers that
// share, and the hand-overs through the sleeping path (holders that keep the
// lock long enough for the waiters to stop spinning and sleep).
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
#include <shared_mutex>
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

// What the lock guards: a pair a writer changes one half at a time, so a
// reader or writer that overlaps a writer sees the halves differ, plus counts
// of the threads inside that every entrant checks.
struct Guarded {
  RwLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> most_readers_inside{0};
  std::uint64_t first = 0;   // written under the exclusive lock only
  std::uint64_t second = 0;  // equals `first` outside a writer
  std::atomic<int> violations{0};

  void read(std::chrono::microseconds hold) {
    std::shared_lock guard(lock);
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
    std::unique_lock guard(lock);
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
  std::atomic<bool> second_inside{false};
  run_threads({
      [&] {
        std::shared_lock guard(lock);
        while (!second_inside.load()) std::this_thread::yield();
      },
      [&] {
        std::shared_lock guard(lock);
        second_inside.store(true);
      },
  });
  // Both gave the lock back: a writer gets in.
  std::unique_lock guard(lock);
  EXPECT_TRUE(second_inside.load());
}

// The hand-overs that need a wake-up: the last reader out lets in a writer
// that fell asleep, and a writer's release lets in the readers and the
// writer asleep behind it. Every thread enters in order, which the log shows.
TEST(RwLockTest, SleepersAreWokenByTheRelease) {
  RwLock lock;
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
        std::shared_lock guard(lock);
        reader_in.store(true);
        // Long enough for the writer below to stop spinning and sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note('r');
      },
      [&] {
        while (!reader_in.load()) std::this_thread::yield();
        std::unique_lock guard(lock);
        writer_in.store(true);
        note('W');
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note('w');
      },
      [&] {
        while (!writer_in.load()) std::this_thread::yield();
        std::shared_lock guard(lock);
        note('R');
      },
      [&] {
        while (!writer_in.load()) std::this_thread::yield();
        std::unique_lock guard(lock);
        note('X');
      },
  });
  ASSERT_EQ(log.size(), 5u);
  const std::vector<char> start(log.begin(), log.begin() + 3);
  EXPECT_EQ(start, (std::vector<char>{'r', 'W', 'w'}));
}

}  // namespace
}  // namespace vell
