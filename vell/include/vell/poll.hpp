// The host's chance to stop a long run.
//
// A program is finite, but a tree that shares its subtrees, or a value that
// shares its parts, does work exponential in its size: fifty levels of
// `e = e + e` are 2^50 evaluations. So evaluation and comparison call poll()
// once per step (a node evaluated, an element compared), and every
// kPollInterval steps on a thread, a few microseconds of work, poll() calls
// the hook the host installed. A hook that throws ends the run with its
// exception, as a fault does: the work done so far stays, bindings included.
//
// The core knows nothing of what the hook looks at; a Python host checks for
// pending signals there, so that Ctrl-C or an alarm handler stops a run.
#pragma once

#include <cstdint>

namespace vell {

// Called on the thread that runs the program, from inside evaluation; may
// throw to end it.
using PollHook = void (*)();

// Installs `hook` for every thread (nullptr removes it).
void set_poll_hook(PollHook hook) noexcept;

inline constexpr std::uint32_t kPollInterval = 1024;

namespace detail {
// Steps left on this thread before the hook is called. Initial-exec, so that a
// step costs a decrement relative to the thread pointer and no call, also in
// a module loaded at run time.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint32_t t_poll_countdown =
    kPollInterval;

[[gnu::cold, gnu::noinline]] void poll_hook_now();
}  // namespace detail

// One step of evaluation or comparison.
inline void poll() {
  if (--detail::t_poll_countdown == 0) [[unlikely]] {
    detail::poll_hook_now();
  }
}

}  // namespace vell
