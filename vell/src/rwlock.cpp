#include "rwlock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace vell {
namespace {

// A shard's lock is held for one table lookup or insertion, well under a
// microsecond, so a waiter usually gets in by spinning this many rounds
// before it pays for sleeping and for the wake-up call of the holder.
constexpr int kSpins = 100;

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex sleeps on the atomic word itself");

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void RwLock::lock_shared_slow() noexcept {
  for (int spins = 0;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kBarsReaders) == 0) {
      if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    } else if (spins < kSpins) {
      ++spins;
      relax();
    } else {
      sleep(s);
    }
  }
}

void RwLock::lock_slow() noexcept {
  for (int spins = 0;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kReaderMask)) == 0) {
      // Free. The waiting flag comes down with the entry: another writer still
      // waiting raises it again when it next finds the lock taken.
      if (state_.compare_exchange_weak(s, (s | kWriter) & ~kWriterWaiting,
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    } else if ((s & kWriterWaiting) == 0) {
      // Keep new readers out from now on, spinning or asleep.
      state_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed);
    } else if (spins < kSpins) {
      ++spins;
      relax();
    } else {
      sleep(s);
    }
  }
}

void RwLock::sleep(std::uint32_t seen) noexcept {
  const std::uint32_t marked = seen | kSleepers;
  if (seen != marked && !state_.compare_exchange_strong(seen, marked, std::memory_order_relaxed)) {
    return;  // the word changed: look again
  }
  // Returns at once if the word no longer holds `marked`: whoever changes it
  // after this point and clears the flag also wakes us.
  syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, marked, nullptr, nullptr, 0);
}

void RwLock::wake_all() noexcept {
  state_.fetch_and(~kSleepers, std::memory_order_relaxed);
  wake_all_cleared();
}

void RwLock::wake_all_cleared() noexcept {
  syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vell
