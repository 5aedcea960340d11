#include "rwlock.hpp"

#include "process_fence.hpp"
#include "thread_state.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>

namespace vell {
namespace {

// A shard's lock is held for one table lookup or insertion, well under a
// microsecond. A waiter looks at the word a few times, with a pause that
// doubles each time, for about this many pause instructions in all (some 25 ns
// each on current processors), and then sleeps. Spinning longer loses under
// contention: every look pulls the word's cache line away from the thread
// that holds the lock and is about to take it again, and a thread that spins
// its way in after every release turns each lookup and binding into a
// transfer of the shard's lines between processors. Asleep, the waiters
// leave the holder to run at one thread's speed.
constexpr int kSpinPauses = 16;
// A thread that waits to apply a run of steps spins far longer (Wait::Long).
// With every waiter spinning that long, eight threads stepping one name in
// runs went from 36.9 M steps/s at 16 pauses to 47.9 at 128 and 64.5 at
// 1,024, but threads whose steps of one name run alone went from 11 to 7 and
// 5.5: so only a run's waiter spins long.
constexpr int kRunSpinPauses = 1024;
// A thread that slept spins longer once it wakes, or a stream of bindings
// from threads that barge in between its looks would keep it out until the
// stream ends: one such thread at a time costs the holder little.
constexpr int kWokenSpinPauses = 4096;
constexpr int kLongestWokenPause = 16;
// A writer waiting for readers to leave spins far longer before it sleeps:
// the readers it sees are passing through (inside for one lookup, or about to
// leave because they found the word taken), and its sleep costs a process
// fence that interrupts every processor running the process.
constexpr int kDrainPauses = 4096;
// ... looking at least every this many pauses, to come in soon after them.
constexpr int kLongestDrainPause = 64;
// Sleepers on the word are woken one at a time, at most once in this many
// nanoseconds: a thread that gives the lock back and takes it again at once
// keeps it meanwhile (its cache holds the shard), and the lock changes hands
// about every two milliseconds rather than on every operation. A woken thread
// that finds the lock taken sleeps again.
constexpr std::uint64_t kWakePeriodNs = 2000000;
// A thread's releases with sleepers read the clock only every this many times.
constexpr std::uint32_t kReleasesPerLook = 64;
// The longest a thread sleeps on the word before it looks again: a release
// within the wake period of the last wake-up wakes nobody, and when it was
// the last release for a while the sleepers come in at this deadline.
constexpr long kSleepNs = 10000000;
// The longest a writer sleeps waiting for readers before it looks again, used
// only when the process fence that readers in rows of their own count on was
// refused (a seccomp filter installed after the process registered for it):
// then a wake-up may be missed, and the writer polls instead.
constexpr long kPollNs = 100000;

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spinning with exponential backoff, within a budget of pauses.
class Backoff {
 public:
  // `budget` pauses in all, at most `longest` between two looks.
  Backoff(int budget, int longest) noexcept : budget_(budget), longest_(longest) {}

  // Pauses before the next look; false once the budget is spent.
  bool pause() noexcept {
    if (spent_ >= budget_) return false;
    for (int i = 0; i != next_; ++i) relax();
    spent_ += next_;
    if (next_ < longest_) next_ *= 2;
    return true;
  }

 private:
  int budget_;
  int longest_;
  int next_ = 1;
  int spent_ = 0;
};

// The monotonic clock in units of 1024 ns, wrapping.
std::uint32_t now_us() noexcept {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  const std::uint64_t ns =
      static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  return static_cast<std::uint32_t>(ns >> 10);
}

timespec deadline_after(long ns) noexcept {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += ns;
  while (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  return deadline;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex sleeps on the atomic word itself");

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `value`, until woken or, given a deadline on the
// monotonic clock, until then. False when it did not sleep: the word held
// another value.
bool futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value,
                const timespec* deadline) noexcept {
  return syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET_PRIVATE, value, deadline, nullptr,
                 FUTEX_BITSET_MATCH_ANY) == 0 ||
         errno != EAGAIN;
}

// Wakes up to `count` threads sleeping on `word`; returns how many it woke.
long futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  return syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

void RwLock::lock_shared_slow(Reader reader, std::uint64_t bit) noexcept {
  for (;;) {
    if ((word_.load(std::memory_order_seq_cst) & kWriter) != 0) {
      unlock_shared(reader);
      wait_while_taken(Wait::Brief);
      reader.before = reader.count->fetch_add(1, std::memory_order_seq_cst);
    } else if ((rows_.load(std::memory_order_seq_cst) & bit) == 0) {
      rows_.fetch_or(bit, std::memory_order_seq_cst);
    } else {
      return;
    }
  }
}

void RwLock::wait_while_taken(Wait wait) noexcept {
  const int spin = wait == Wait::Long ? kRunSpinPauses : kSpinPauses;
  for (Backoff backoff(spin, spin);;) {
    const std::uint32_t s = word_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0) return;
    if (!backoff.pause()) {
      // A woken reader gets in without a release of its own that would
      // wake the next sleeper: whoever slept and wakes to a free word passes
      // the wake-up on at once, and the threads asleep behind a writer all
      // come in, one after another, once it gives the word back.
      if (!sleep()) {
        backoff = Backoff(spin, spin);
      } else {
        if ((word_.load(std::memory_order_seq_cst) & kWriter) == 0) wake_one_now();
        backoff = Backoff(kWokenSpinPauses, kLongestWokenPause);
      }
    }
  }
}

void RwLock::take_word(Wait wait) noexcept {
  do {
    wait_while_taken(wait);
  } while ((word_.fetch_or(kWriter, std::memory_order_seq_cst) & kWriter) != 0);
}

void RwLock::wait_for_readers(const std::atomic<std::uint32_t>& count) noexcept {
  // The readers seen are nearly always passing through: inside for one
  // lookup, or about to leave because they found the word taken. Spinning
  // outlasts them without the process fence.
  for (Backoff backoff(kDrainPauses, kLongestDrainPause); backoff.pause();) {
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
      futex_wait(word_, marked, nullptr);
    } else {
      const timespec deadline = deadline_after(kPollNs);
      futex_wait(word_, marked, &deadline);
    }
    if (count.load(std::memory_order_seq_cst) == 0) break;
  }
  // Readers leaving later need not wake anyone.
  word_.fetch_and(~kDrainer, std::memory_order_relaxed);
}

bool RwLock::sleep() noexcept {
  // The round is read before the flag is seen raised or is raised: a release
  // that lowers the flag to wake sleepers moves the round on after that, so
  // the futex either finds it moved or is woken (the header gives the whole
  // argument).
  const std::uint32_t round = round_.load(std::memory_order_seq_cst);
  std::uint32_t seen = word_.load(std::memory_order_seq_cst);
  for (;;) {
    // A flag up on a free word may have been raised for sleepers that a
    // release already saw: only a writer's later release is sure to see it.
    if ((seen & kWriter) == 0) return false;  // free: look again
    if ((seen & kSleepers) != 0) break;
    if (word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_seq_cst,
                                    std::memory_order_relaxed)) {
      break;
    }
  }
  const timespec deadline = deadline_after(kSleepNs);
  return futex_wait(round_, round, &deadline);
}

void RwLock::wake_sleepers() noexcept {
  // Counted per thread, not per lock, to keep the lock at two words (a shard
  // and its lock fill one cache line): under contention one thread makes
  // most of a lock's releases. In the thread's state, whose model is
  // initial-exec: a thread_local of this file would be looked up through a
  // call on every such release in a module loaded at run time.
  if (++detail::t_thread.lock_releases % kReleasesPerLook == 0) wake_one();
}

void RwLock::wake_one() noexcept {
  // The round is the time of the last wake-up. Racy between writers, which
  // is harmless: it only spaces the wake-ups out.
  if (now_us() - round_.load(std::memory_order_relaxed) < (kWakePeriodNs >> 10)) return;
  wake_one_now();
}

void RwLock::wake_one_now() noexcept {
  // Lower the flag, move the round on, wake one. A sleeper that saw the flag
  // up or raised it before it was lowered read the round before it moved: it
  // is asleep and may be woken, or finds the round moved and looks again. If
  // one was woken, others may still sleep: the flag goes up again for them,
  // and the one woken passes the wake-up on if it finds the word free.
  word_.fetch_and(~kSleepers, std::memory_order_seq_cst);
  // To the time now, or one past the round when that is now too: the round
  // must move, and only wraps after more than an hour, far beyond a sleep.
  const std::uint32_t now = now_us();
  std::uint32_t round = round_.load(std::memory_order_relaxed);
  while (!round_.compare_exchange_weak(round, round == now ? now + 1 : now,
                                       std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  if (futex_wake(round_, 1) > 0) word_.fetch_or(kSleepers, std::memory_order_seq_cst);
}

void RwLock::wake_drainer() noexcept {
  std::uint32_t s = word_.load(std::memory_order_relaxed);
  while ((s & kDrainer) != 0) {
    if (word_.compare_exchange_weak(s, s & ~kDrainer, std::memory_order_relaxed)) {
      futex_wake(word_, 1);
      return;
    }
  }
}

}  // namespace vell
