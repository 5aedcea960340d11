// How deep trees and values may nest.
//
// Copying, evaluation, equality and text forms walk nested structures by
// recursion, so nesting depth is stack depth (freeing values runs from a loop). Every structure
// records its own height when it is built and refuses to be built past
// `kMaxNesting`; evaluation additionally counts the levels in progress on the
// current thread, because a Python function called from the language can run
// another program on the same thread, and those levels add up.
//
// 10,000 levels cost well under 8 MiB of stack (the default thread stack on
// Linux) for every walk, including one evaluation and one comparison of the
// deepest allowed value in progress at once.
//
// A count alone cannot keep evaluation inside the stack, though: a level that
// calls a host function which runs another program costs many times a tree
// level, and a thread may have a much smaller stack than the main thread's.
// So a level is also refused, with the same fault, when the stack of the
// thread is nearly used up (see detail::t_stack_floor).
#pragma once

#include <cstdint>
#include <limits>
#include <source_location>

namespace vell {

inline constexpr std::uint32_t kMaxNesting = 10000;

// Faults with the nesting message when `depth` exceeds kMaxNesting; returns it
// otherwise. The report names the caller's position: where the deep structure
// was being built.
std::uint32_t check_nesting(std::uint32_t depth,
                            std::source_location where = std::source_location::current());

namespace detail {
// Levels of evaluation in progress on this thread. A Python function called
// from the language can run another program on the same thread, and the levels
// of both count against one limit, so the count belongs to the thread. The
// initial-exec model makes each access a plain load or store relative to the
// thread pointer instead of a call, also when the core sits in a module loaded
// at run time; it takes a few bytes of the static TLS block the loader keeps spare.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint32_t t_levels = 0;

[[noreturn, gnu::cold, gnu::noinline]] void too_deep(const std::source_location& where);

class HostCallRecord;
// The innermost call out to host code made on this thread (see HostCall).
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const HostCallRecord* t_host_call =
    nullptr;
// The levels a program entered at `position` starts from (see ProgramEntry).
std::uint32_t levels_at_entry(std::uintptr_t position) noexcept;

// The lowest address a level may start at on this thread: the low end of its
// stack plus a reserve for finishing the level, raising the fault and the
// host's handling of it (stacks grow down on every target). The maximum until
// the bounds of the thread's stack have been looked up: the first level sends
// every thread to check_stack once. Coroutines that switch by copying their
// stack in and out (greenlets) run on this same region.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uintptr_t t_stack_floor =
    std::numeric_limits<std::uintptr_t>::max();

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
    if (position < detail::t_stack_floor) [[unlikely]] {
      detail::check_stack(position, where);
    }
    ++detail::t_levels;
  }
  ~NestingGuard() { --detail::t_levels; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // Faults as a new guard would by the count, without taking a level: for a
  // step that counts as a level but can start nothing deeper. Its stack is
  // its parent's, which the parent's guard has checked.
  static void refuse_at_limit(const std::source_location& where = std::source_location::current()) {
    if (detail::t_levels >= kMaxNesting) [[unlikely]] {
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
  HostCall() noexcept : record_(detail::t_levels), previous_(detail::t_host_call) {
    detail::t_host_call = &record_;
  }
  ~HostCall() {
    // Another coroutine may have registered a call of its own since; the
    // thread's innermost call is then that one's to give back.
    if (detail::t_host_call == &record_) detail::t_host_call = previous_;
    // Whatever another coroutine left in the count, this chain goes on with
    // the levels it held.
    detail::t_levels = record_.levels_;
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

 private:
  detail::HostCallRecord record_;
  const detail::HostCallRecord* previous_;
};

// Around a program run: it starts from the levels of the call out it runs
// inside of (none for a program the host runs on its own), and leaves them so
// however other coroutines' frames moved the count meanwhile. deduce of a
// list and deduce_expr make one; deduce of a single statement goes on in
// the caller's, so a host that runs a list statement by statement makes one
// around them.
class ProgramEntry {
 public:
  ProgramEntry() noexcept
      : levels_(detail::t_host_call == nullptr
                    ? 0
                    : detail::levels_at_entry(detail::stack_position())) {
    detail::t_levels = levels_;
  }
  ~ProgramEntry() { detail::t_levels = levels_; }
  ProgramEntry(const ProgramEntry&) = delete;
  ProgramEntry& operator=(const ProgramEntry&) = delete;

 private:
  std::uint32_t levels_;
};

}  // namespace vell
