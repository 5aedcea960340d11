#include "platform.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace vell {

std::size_t available_processors() noexcept {
  for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    const int result = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (result == 0 && count > 0) return static_cast<std::size_t>(count);
    // EINVAL: the set is too small for the kernel's mask; try a larger one.
    if (result == 0 || error != EINVAL) break;
  }
  const unsigned system = std::thread::hardware_concurrency();
  return system > 0 ? system : 1;
}

}  // namespace vell
