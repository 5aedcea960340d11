// The process fence: a thread that only keeps its store and its load in order
// in the code, and a thread that raises a flag and runs the fence before
// reading, never both miss the other's write (the store-buffering outcome that
// x86 shows within a few thousand rounds without the fence); and the fence
// still works in a child made by fork.
#include "process_fence.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace vell {
namespace {

TEST(ProcessFenceTest, OneSideAlwaysSeesTheOther) {
  if (!process_fence_available()) GTEST_SKIP() << "the kernel offers no process fence here";
  constexpr std::uint32_t kRounds = 20000;
  std::atomic<std::uint32_t> x{0};      // the reader's store, as a lock's count given back
  std::atomic<std::uint32_t> y{0};      // the writer's flag
  std::atomic<std::uint32_t> start{0};  // the round both sides may run
  std::atomic<std::uint32_t> done{0};   // rounds the reader has finished
  std::atomic<std::uint32_t> reader_saw{0};
  std::uint32_t both_missed = 0;
  std::thread reader([&] {
    for (std::uint32_t round = 1; round <= kRounds; ++round) {
      while (start.load(std::memory_order_acquire) != round) {
      }
      x.store(round, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      reader_saw.store(y.load(std::memory_order_relaxed), std::memory_order_relaxed);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  for (std::uint32_t round = 1; round <= kRounds; ++round) {
    start.store(round, std::memory_order_release);
    y.fetch_add(1, std::memory_order_seq_cst);  // y == round from here
    ASSERT_TRUE(process_fence());
    const std::uint32_t writer_saw = x.load(std::memory_order_relaxed);
    while (done.load(std::memory_order_acquire) != round) {
    }
    if (writer_saw != round && reader_saw.load(std::memory_order_relaxed) != round) ++both_missed;
  }
  reader.join();
  EXPECT_EQ(both_missed, 0u);
}

TEST(ProcessFenceTest, WorksInAForkedChild) {
  if (!process_fence_available()) GTEST_SKIP() << "the kernel offers no process fence here";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(process_fence() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vell
