#include "vell/nesting.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "nesting_guard.hpp"
#include "vell/fault.hpp"

namespace vell {
namespace {

// What must be left of the stack when a level starts: the level itself, a
// trip through a host function and back into a program (one such trip takes
// a kilobyte or two on CPython), and the fault's report and unwinding. A
// small stack keeps a quarter of itself, so that it can still run a few
// levels at all.
constexpr std::size_t kStackReserve = 256 * 1024;

struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// The stack of the calling thread as the thread library knows it; none when
// it cannot tell, and then only the count limits nesting.
StackBounds thread_stack() {
  StackBounds bounds;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &address, &size) == 0 && size > 0) {
    bounds.low = reinterpret_cast<std::uintptr_t>(address);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attributes);
  return bounds;
}

}  // namespace

void detail::check_stack(std::uintptr_t position, const std::source_location& where) {
  ThreadState& thread = t_thread;
  if (thread.stack_high == 0) {
    const StackBounds bounds = thread_stack();
    thread.stack_low = bounds.low;
    thread.stack_high = bounds.high;
    const std::size_t size = bounds.high - bounds.low;
    thread.stack_floor = size == 0 ? 0 : bounds.low + std::min(kStackReserve, size / 4);
  }
  if (position < thread.stack_floor && position >= thread.stack_low) too_deep(where);
}

void detail::too_deep(const std::source_location& where) {
  fault("Nesting exceeds the limit of " + std::to_string(kMaxNesting) + " levels", where);
}

std::uint32_t check_nesting(std::uint32_t depth, std::source_location where) {
  if (depth > kMaxNesting) detail::too_deep(where);
  return depth;
}

// The record is read where it was written, but the frame holding it may have
// ended or been swapped out with its coroutine: the read must not count as a
// use of a dead frame's memory. It stays inside the thread's stack, which is
// mapped for the thread's whole life.
__attribute__((no_sanitize("address"))) std::uint32_t detail::levels_at_entry(
    std::uintptr_t position) noexcept {
  const ThreadState& thread = t_thread;
  const auto address = reinterpret_cast<std::uintptr_t>(thread.host_call);
  // Off the thread's own stack (on a stack of the host's making), chains
  // cannot be told apart: the count goes on as it stands.
  if (thread.stack_high == 0 || position < thread.stack_low || position >= thread.stack_high) {
    return thread.levels;
  }
  if (address <= position || address >= thread.stack_high) return 0;
  const volatile HostCallRecord* record = thread.host_call;
  if (record->mark_ != HostCallRecord::kLive || record->self_ != thread.host_call) return 0;
  return record->levels_;
}

// Out of line, as a host makes one per run: the stack position read is this
// frame's, below the caller's and so below every call out in its chain.
ProgramEntry::ProgramEntry() noexcept
    : levels_(detail::t_thread.host_call == nullptr
                  ? 0
                  : detail::levels_at_entry(detail::stack_position())) {
  detail::t_thread.levels = levels_;
}

ProgramEntry::~ProgramEntry() {
  detail::t_thread.levels = levels_;
}

}  // namespace vell
