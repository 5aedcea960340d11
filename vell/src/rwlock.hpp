// The reader-writer lock of a store shard.
//
// One 32-bit atomic word: a count of readers in the low bits and three flags
// above it. Taking or giving back the lock without contention is one atomic
// read-modify-write on that word, inlined, with no system call and no
// thread-local state; std::shared_mutex goes through a call into the C
// library's lock for each.
//
// Writers have preference: a writer that finds the lock taken raises the
// writer-waiting flag, and no new reader enters while it is up, so a stream of
// lookups cannot postpone a binding indefinitely. Readers already inside
// finish; the last one to leave lets the writer in. The store holds the lock
// for one lookup or one insertion only, so a waiting thread first spins
// briefly and only then sleeps on the word (a futex). Whoever gives the lock
// back while the sleepers flag is up clears it and wakes every sleeper; the
// woken threads compete again, and those that lose raise it again.
//
// Usable with std::shared_lock and std::unique_lock. Not recursive: a thread
// that takes the lock twice, in either mode, may deadlock.
#pragma once

#include <atomic>
#include <cstdint>

namespace vell {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kBarsReaders) == 0 &&
        state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    lock_shared_slow();
  }

  void unlock_shared() noexcept {
    const std::uint32_t before = state_.fetch_sub(kReader, std::memory_order_release);
    // Only the last reader out can let a sleeping writer in.
    if ((before & (kReaderMask | kSleepers)) == (kReader | kSleepers)) wake_all();
  }

  void lock() noexcept {
    std::uint32_t s = 0;
    if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    lock_slow();
  }

  void unlock() noexcept {
    const std::uint32_t before =
        state_.fetch_and(~(kWriter | kSleepers), std::memory_order_release);
    if ((before & kSleepers) != 0) wake_all_cleared();
  }

 private:
  static constexpr std::uint32_t kReader = 1;
  static constexpr std::uint32_t kReaderMask = (1u << 29) - 1;
  static constexpr std::uint32_t kSleepers = 1u << 29;       // someone may sleep on the word
  static constexpr std::uint32_t kWriterWaiting = 1u << 30;  // new readers stay out
  static constexpr std::uint32_t kWriter = 1u << 31;         // a writer holds the lock
  static constexpr std::uint32_t kBarsReaders = kWriter | kWriterWaiting;

  void lock_shared_slow() noexcept;
  void lock_slow() noexcept;
  // Clears the sleepers flag and wakes every thread asleep on the word.
  void wake_all() noexcept;
  // Wakes every sleeper; the caller has already cleared the flag.
  void wake_all_cleared() noexcept;
  // Raises the sleepers flag over `seen` and sleeps while the word still
  // holds that value. Returns at once when the word has changed.
  void sleep(std::uint32_t seen) noexcept;

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace vell
