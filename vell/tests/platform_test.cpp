// The processors the core sizes its shards and reader rows for: those of the
// calling thread's affinity mask, however it was narrowed, never the machine's
// whole count and never zero.
#include "platform.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace vell {
namespace {

TEST(PlatformTest, AvailableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(available_processors(), allowed.size());

  // On a thread of its own, so that the test's own mask stays as it was.
  for (const std::size_t keep : {std::size_t{1}, std::size_t{2}, allowed.size() - 1}) {
    if (keep == 0 || keep > allowed.size()) continue;
    std::size_t seen = 0;
    int set_result = -1;
    std::thread([&] {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &narrowed);
      set_result = sched_setaffinity(0, sizeof narrowed, &narrowed);
      seen = available_processors();
    }).join();
    ASSERT_EQ(set_result, 0);
    EXPECT_EQ(seen, keep) << keep << " of " << allowed.size() << " processors kept";
  }
}

}  // namespace
}  // namespace vell
