#include "vell/poll.hpp"
#include "poll_step.hpp"

#include <atomic>

namespace vell {
namespace {

constinit std::atomic<PollHook> g_hook{nullptr};

}  // namespace

void set_poll_hook(PollHook hook) noexcept {
  g_hook.store(hook, std::memory_order_release);
}

void detail::poll_hook_now() {
  // Counted afresh before the call: a hook that throws, or that runs another
  // program on this thread, finds the count full.
  t_thread.poll_countdown = kPollInterval;
  if (const PollHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace vell
