#include "rwlock.hpp"

#include "process_fence.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace vell {
namespace {

// A shard's lock is held for one table lookup or insertion, well under a
// microsecond, so a waiter usually gets in by spinning this many rounds
// before it pays for sleeping and for the wake-up call of the holder.
constexpr int kSpins = 100;
// The longest a writer sleeps waiting for readers before it looks again, used
// only when the process fence that readers in rows of their own count on was
// refused (a seccomp filter installed after the process registered for it):
// then a wake-up may be missed, and the writer polls instead.
constexpr long kPollNs = 100000;

// The two kinds of sleepers on a word, woken apart.
constexpr std::uint32_t kWordWaiter = 1;   // waiting for the word
constexpr std::uint32_t kDrainWaiter = 2;  // holding it, waiting for readers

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

// Sleeps while `word` holds `value`, until woken for `kind` or, given a
// deadline on the monotonic clock, until then.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::uint32_t kind,
                const timespec* deadline) noexcept {
  syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET_PRIVATE, value, deadline, nullptr, kind);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count, std::uint32_t kind) noexcept {
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, kind);
}

}  // namespace

void RwLock::lock_shared_slow(Reader reader) noexcept {
  do {
    unlock_shared(reader);
    wait_while_taken();
    reader.before = reader.count->fetch_add(1, std::memory_order_seq_cst);
  } while (word_.load(std::memory_order_seq_cst) != 0);
}

void RwLock::wait_while_taken() noexcept {
  for (int spins = 0;;) {
    const std::uint32_t s = word_.load(std::memory_order_relaxed);
    if (s == 0) return;
    if (spins < kSpins) {
      ++spins;
      relax();
    } else {
      sleep(s);
    }
  }
}

void RwLock::take_word() noexcept {
  for (;;) {
    wait_while_taken();
    std::uint32_t s = 0;
    if (word_.compare_exchange_weak(s, kWriter, std::memory_order_seq_cst,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
}

void RwLock::wait_for_readers(const std::atomic<std::uint32_t>& count) noexcept {
  for (int spins = 0; spins < kSpins; ++spins) {
    relax();
    if (count.load(std::memory_order_seq_cst) == 0) return;
  }
  for (;;) {
    // Announce the wait, then look again: a reader that leaves after this
    // sees the flag, and one that left before has its count read below (see
    // the header for why the fence is needed and enough).
    const std::uint32_t marked = word_.fetch_or(kDrainer, std::memory_order_seq_cst) | kDrainer;
    const bool fenced = !process_fence_available() || process_fence();
    if (count.load(std::memory_order_seq_cst) == 0) break;
    if (fenced) {
      futex_wait(word_, marked, kDrainWaiter, nullptr);
    } else {
      timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_nsec += kPollNs;
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
      }
      futex_wait(word_, marked, kDrainWaiter, &deadline);
    }
    if (count.load(std::memory_order_seq_cst) == 0) break;
  }
  // Readers leaving later need not wake anyone.
  word_.fetch_and(~kDrainer, std::memory_order_relaxed);
}

void RwLock::sleep(std::uint32_t seen) noexcept {
  const std::uint32_t marked = seen | kSleepers;
  if (seen != marked && !word_.compare_exchange_strong(seen, marked, std::memory_order_relaxed)) {
    return;  // the word changed: look again
  }
  // Returns at once if the word no longer holds `marked`: whoever changes it
  // after this point gives the word back, and wakes us, or is a reader
  // clearing the drainer flag, and we look again.
  futex_wait(word_, marked, kWordWaiter, nullptr);
}

void RwLock::wake_sleepers() noexcept {
  futex_wake(word_, INT_MAX, kWordWaiter);
}

void RwLock::wake_drainer() noexcept {
  std::uint32_t s = word_.load(std::memory_order_relaxed);
  while ((s & kDrainer) != 0) {
    if (word_.compare_exchange_weak(s, s & ~kDrainer, std::memory_order_relaxed)) {
      futex_wake(word_, 1, kDrainWaiter);
      return;
    }
  }
}

}  // namespace vell
