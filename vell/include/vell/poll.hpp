// The host's chance to stop a long run.
//
// A program is finite, but a tree that shares its subtrees, or a value that
// shares its parts, does work exponential in its size: fifty levels of
// `e = e + e` are 2^50 evaluations. So evaluation and comparison count every
// step (a node evaluated, an element compared), and every kPollInterval steps
// on a thread, a few microseconds of work, they call the hook the host
// installed. A hook that throws ends the run with its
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

}  // namespace vell
