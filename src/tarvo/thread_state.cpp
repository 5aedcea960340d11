#include "thread_state.hpp"

#include <type_traits>

namespace tarvo {

// Trivially destructible, so that it outlives every use at thread exit.
static_assert(std::is_trivially_destructible_v<ThreadState>);

constinit thread_local ThreadState t_thread;

}  // namespace tarvo
