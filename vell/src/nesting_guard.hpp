// The evaluation levels of a thread: the guard every level takes, and the
// record of calls out to host code (nesting.hpp says why both exist).
#pragma once

#include <cstdint>
#include <limits>
#include <source_location>

#include "thread_state.hpp"
#include "vell/nesting.hpp"

namespace vell {

namespace detail {
// The thread's levels, call-out record and stack floor are in its
// ThreadState (thread_state.hpp).
[[noreturn, gnu::cold, gnu::noinline]] void too_deep(const std::source_location& where);

// The levels a program entered at `position` starts from (see ProgramEntry).
std::uint32_t levels_at_entry(std::uintptr_t position) noexcept;

// A level may not start below the thread's stack floor: the low end of its
// stack plus a reserve for finishing the level, raising the fault and the
// host's handling of it (stacks grow down on every target). The first level
// sends every thread to check_stack once. Coroutines that switch by copying
// their stack in and out (greenlets) run on this same region.
// Learns the thread's stack bounds on the first call, then faults when
// `position` lies in the thread's own stack below the floor. A position
// outside that stack (code running on a stack of the host's own making) has
// no known bound, and only the count applies there.
[[gnu::cold, gnu::noinline]] void check_stack(std::uintptr_t position,
                                              const std::source_location& where);

// Where the stack of the calling code is now. Read from the register: taking
// the frame's address would make every evaluation frame keep a frame pointer.
inline std::uintptr_t stack_position() noexcept {
  std::uintptr_t position;
#if defined(__x86_64__)
  asm("mov %%rsp, %0" : "=r"(position));
#elif defined(__aarch64__)
  asm("mov %0, sp" : "=r"(position));
#else
  position = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
  return position;
}
}  // namespace detail

// Counts one level of evaluation in progress on this thread for its lifetime;
// faults on construction when the thread already runs kMaxNesting levels. The
// report names the place that wanted the level.
class NestingGuard {
 public:
  explicit NestingGuard(const std::source_location& where = std::source_location::current()) {
    refuse_at_limit(where);
    const std::uintptr_t position = detail::stack_position();
    if (position < detail::t_thread.stack_floor) [[unlikely]] {
      detail::check_stack(position, where);
    }
    ++detail::t_thread.levels;
  }
  ~NestingGuard() { --detail::t_thread.levels; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // Faults as a new guard would by the count, without taking a level: for a
  // step that counts as a level but can start nothing deeper. Its stack is
  // its parent's, which the parent's guard has checked.
  static void refuse_at_limit(const std::source_location& where = std::source_location::current()) {
    if (detail::t_thread.levels >= kMaxNesting) [[unlikely]] {
      detail::too_deep(where);
    }
  }
};

// ---- Calls out to host code ----
//
// Levels held while a host function runs count for a program that function
// runs: the function nests inside them. But the host may also switch between
// coroutines on one thread (greenlets) inside the function, and a program
// another coroutine runs then does not nest inside the suspended one at all;
// a thousand suspended coroutines must not use up its levels. So the count is
// kept per chain of calls: a call out records the levels it holds in its own
// frame, and a program entered on the thread starts from the levels of the
// innermost call out that is still live in its chain. A coroutine that shares
// the thread's stack region swaps its frames in and out of that region, so a
// call out whose frame lies above the entry's position and still holds its
// record is in the entry's chain; one that fails either test belongs to
// another coroutine.

namespace detail {
class HostCallRecord {
 public:
  static constexpr std::uint64_t kLive = 0x76656c6c686f7374;  // "vellhost"

  explicit HostCallRecord(std::uint32_t levels) noexcept : levels_(levels) {}
  ~HostCallRecord() {
    // Volatile: a store into an object whose life ends here may otherwise be
    // left out, and a stale record must never read as live.
    *static_cast<volatile std::uint64_t*>(&mark_) = 0;
  }
  HostCallRecord(const HostCallRecord&) = delete;
  HostCallRecord& operator=(const HostCallRecord&) = delete;

  std::uint64_t mark_ = kLive;
  const HostCallRecord* self_ = this;
  std::uint32_t levels_;
};
}  // namespace detail

// Around a call to host code that may run programs on this thread.
class HostCall {
 public:
  HostCall() noexcept : record_(detail::t_thread.levels), previous_(detail::t_thread.host_call) {
    detail::t_thread.host_call = &record_;
  }
  ~HostCall() {
    // Another coroutine may have registered a call of its own since; the
    // thread's innermost call is then that one's to give back.
    if (detail::t_thread.host_call == &record_) detail::t_thread.host_call = previous_;
    // Whatever another coroutine left in the count, this chain goes on with
    // the levels it held.
    detail::t_thread.levels = record_.levels_;
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

 private:
  detail::HostCallRecord record_;
  const detail::HostCallRecord* previous_;
};

}  // namespace vell
