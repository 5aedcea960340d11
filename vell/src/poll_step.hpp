// One step of evaluation or comparison, counted towards the host's poll hook
// (poll.hpp).
#pragma once

#include <cstdint>

#include "thread_state.hpp"
#include "vell/poll.hpp"

namespace vell {

namespace detail {
// The countdown is the thread's (ThreadState::poll_countdown).
[[gnu::cold, gnu::noinline]] void poll_hook_now();
}  // namespace detail

// One step of evaluation or comparison.
inline void poll() {
  if (--detail::t_thread.poll_countdown == 0) [[unlikely]] {
    detail::poll_hook_now();
  }
}

}  // namespace vell
