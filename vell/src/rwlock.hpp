// The reader-writer lock of a store shard.
//
// Readers write nothing that other readers read. A lock is one 32-bit writer
// word of its own plus a column of a ReaderCounts table that its owner keeps
// for all of its locks: a reader raises its thread's count in that column, in
// its own row, then reads the writer word; a writer takes the word, then waits
// until every row's count in the column reads zero. Each side checks the
// other after announcing itself (both sequentially consistent), so at least
// one of the two sees the other.
//
// The writer reads only the rows the lock has noted: a word of bits beside
// the writer word, one a row. A reader raises its count, reads the word, and
// then reads its row's bit; finding the bit down (its first time here, or a
// writer forgot the row), it raises it (a read-modify-write) and reads the
// word again, coming in only when the word reads free with the bit up. A
// writer holding the word lowers the bits of rows it found at zero, every so
// many exclusive locks, so that rows of threads now asleep or busy elsewhere
// stop costing it a read each. All of it sequentially consistent.
//
// Why no reader is missed. Take a reader that came in: its count was up from
// before its last read of the word, R, which found the word free, until it
// leaves; its read of the bit, B, came after R and found the bit up. A writer
// that takes the word after R reads the bits after its take. Were the bit
// down then, some writer lowered it between B and that read, holding the
// word: that one took the word after R (it did not hold it at R, and held it
// after B), so it read the reader's count after the count went up, found it
// not zero, and lowered nothing of that row. So the writer reads the bit up,
// and the count. Had the reader read its bit before the word, a writer that
// took the word before R could have read the count before it went up and
// lowered the bit after B; vell/model/rwlock.pml finds that order wrong, and
// so the raising of a bit that is not followed by a second read of the word.
// Rows nobody noted, the most when threads keep to names of their own, cost
// the writer nothing. Without contention a shared lock costs one
// read-modify-write on the thread's own cache line and two loads from the
// lock's line, and giving it back a plain store and a load of the word; an
// exclusive lock costs one read-modify-write on the word each way (a
// test-and-set of the writer bit, which leaves the flags as they are, and the
// bit's subtraction), also while the sleepers flag is up, and a read of the
// column in every row the lock has noted.
//
// Writers have preference: a reader that finds the word taken lowers its count
// again and waits until the word is free, so a stream of lookups cannot keep a
// writer out; readers already inside finish. The store holds a lock for one
// lookup or one insertion, so every waiter first spins briefly, with backoff,
// and then sleeps (a run of a counter's steps, held longer, is waited for
// longer: Wait::Long). Threads waiting for the word raise the sleepers flag
// and sleep on a second futex word, the wake round; a writer that gives the word
// back with the flag up wakes one of them, but at most once in two
// milliseconds (rwlock.cpp says why: under contention the lock then stays with
// the thread whose cache holds the shard, and total throughput comes closer
// to one thread's). Meanwhile the flag stays up on the free word, and readers
// and writers test the writer bit alone. A woken thread that finds the word
// free wakes the next sleeper at once: a reader has no release of its own
// that would. A sleeper gives up after ten milliseconds and looks again,
// which bounds its wait when the release that would have woken it came too
// early in the period and no other followed. A
// writer waiting for readers to leave raises the drainer flag, and the reader
// that leaves while it is up clears it and wakes the writer.
//
// Why a sleeper on the word is woken. It reads the round, then reads the
// word and raises the flag if it is down (both sequentially consistent; it
// sleeps only if a writer holds the word), and sleeps only while the round
// is unchanged. A writer waking sleepers lowers the flag, then moves the
// round on, then wakes one. If the sleeper's read or raising of the flag
// comes before the lowering, its read of the round comes before the move: it
// finds the round moved, or sleeps before the wake and may be the one woken;
// the writer raises the flag again when it woke someone, for those still
// asleep, and the woken thread, finding the word free, wakes the next. If
// after, the flag it raised is on a word another writer took since, whose
// release sees it. Either way no sleeper waits past the next release a period
// after the last wake-up, or its own deadline; vell/model/rwlock.pml checks
// this too.
//
// Why the draining writer's sleep needs no timeout. The writer raises the flag (a
// sequentially consistent read-modify-write), reads the count, and sleeps only
// if the word still holds the flag; the reader lowers its count, then reads
// the word. A reader that lowers with a read-modify-write (a shared row, or no
// process fence) orders both sides in the single total order of sequentially
// consistent operations: if its read of the word comes before the writer's
// flag, its lowering does too, and the writer reads the lowered count; if
// after, it sees the flag, clears it, and the writer either finds the word
// changed when it goes to sleep or is woken. A reader in a row of its own
// lowers with a plain store, which the processor may let its read of the word
// pass. For it, the writer runs a process fence (process_fence.hpp) after
// raising the flag and before reading the count: every reader passes a full
// barrier at some point P during that fence. If P comes after the reader's
// store, the writer then reads the lowered count; if before, the reader's read
// of the word follows P, which follows the flag, so it sees the flag. Either
// way one side sees the other, the same as with a fence in the reader. The
// reader's compiler barrier keeps the store and the read in that order in the
// code. The fence costs the writer a system call and an interrupt of each
// processor running the process, and is paid only after a hundred
// microseconds or so of spinning failed (a reader preempted inside). vell/model/rwlock.pml checks
// this protocol exhaustively for small numbers of threads, and finds the lost wake-up when the
// fence is left out. Should the kernel refuse the fence after readers began to count on it (a
// seccomp filter installed later), the writer looks at the count again every tenth of a millisecond
// instead of sleeping.
//
// Not recursive: a thread that takes the lock twice, in either mode, may
// deadlock.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "reader_slots.hpp"
#include "thread_state.hpp"

namespace vell {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // The count a shared lock raised, which unlock_shared lowers again.
  struct Reader {
    std::atomic<std::uint32_t>* count;
    std::uint32_t before;  // the count before it was raised
    bool plain_release;    // lowered again with a plain store: see ReaderSlots::Slot
  };

  // `counts` and `column` are the lock's own, the same in every call.
  Reader lock_shared(ReaderCounts& counts, std::size_t column) noexcept {
    const ReaderSlots::Slot slot = ReaderSlots::mine();
    std::atomic<std::uint32_t>& count = counts.at(slot.row, column);
    const Reader reader{&count, count.fetch_add(1, std::memory_order_seq_cst), slot.plain_release};
    // The word, then the row's bit, in this order (see the header): a bit
    // found down, the first time here or forgotten by a writer, is raised
    // and the word read again.
    if ((word_.load(std::memory_order_seq_cst) & kWriter) != 0 ||
        (rows_.load(std::memory_order_seq_cst) & row_bit(slot.row)) == 0) [[unlikely]]
      lock_shared_slow(reader, row_bit(slot.row));
    return reader;
  }

  void unlock_shared(Reader reader) noexcept {
    lower(reader);
    // After a plain store, the writer's process fence stands in for a thread
    // fence here; the compiler must still keep the load after the store.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((word_.load(std::memory_order_seq_cst) & kDrainer) != 0) [[unlikely]]
      wake_drainer();
  }

  // How long a thread that finds the word taken spins before it sleeps.
  enum class Wait : std::uint8_t {
    // For one lookup or one binding: a holder that gives the word back takes
    // it again at once, and a spinner would only pull its line away.
    Brief,
    // For a run of a counter's steps: its holder goes off to gather its next
    // run, so the word is soon free for longer than the spinner needs, and a
    // thread asleep instead is a thread not gathering runs of its own.
    Long,
  };

  void lock(const ReaderCounts& counts, std::size_t column, Wait wait = Wait::Brief) noexcept {
    // A test-and-set of the writer bit alone: one read-modify-write, which
    // also takes a free word that still carries the sleepers flag (under
    // contention it nearly always does), where a swap expecting zero would
    // fail there and take the word only on a second try.
    if ((word_.fetch_or(kWriter, std::memory_order_seq_cst) & kWriter) != 0) [[unlikely]]
      take_word(wait);
    // The rows this lock has noted, down the column: no other row counts a
    // reader of it.
    std::uint64_t idle = 0;
    for (std::uint64_t rows = rows_.load(std::memory_order_seq_cst); rows != 0; rows &= rows - 1) {
      const auto row = static_cast<std::size_t>(std::countr_zero(rows));
      const std::atomic<std::uint32_t>* count = counts.find(row, column);
      if (count == nullptr || count->load(std::memory_order_seq_cst) == 0) {
        idle |= rows & -rows;
      } else [[unlikely]] {
        wait_for_readers(*count);
      }
    }
    // Now and then the rows found idle are forgotten, while the word is held:
    // their readers note them again when they come back.
    if (idle != 0 && ++detail::t_thread.lock_takes % kTakesPerForget == 0) [[unlikely]]
      rows_.fetch_and(~idle, std::memory_order_seq_cst);
  }

  void unlock() noexcept {
    // The holder's bit is set, so taking it away is a subtraction: one
    // exchange-and-add, where an and whose old value is needed is a
    // compare-and-swap loop.
    if ((word_.fetch_sub(kWriter, std::memory_order_release) & kSleepers) != 0) [[unlikely]]
      wake_sleepers();
  }

  // The rows the lock has noted (bit r for row r); for tests.
  std::uint64_t noted_rows() const noexcept { return rows_.load(std::memory_order_seq_cst); }

  // Shared ownership for the life of the guard.
  class SharedGuard {
   public:
    SharedGuard(RwLock& lock, ReaderCounts& counts, std::size_t column) noexcept
        : lock_(lock), reader_(lock.lock_shared(counts, column)) {}
    ~SharedGuard() { lock_.unlock_shared(reader_); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    RwLock& lock_;
    Reader reader_;
  };

  // Exclusive ownership for the life of the guard.
  class UniqueGuard {
   public:
    UniqueGuard(RwLock& lock, const ReaderCounts& counts, std::size_t column,
                Wait wait = Wait::Brief) noexcept
        : lock_(lock) {
      lock_.lock(counts, column, wait);
    }
    ~UniqueGuard() { lock_.unlock(); }
    UniqueGuard(const UniqueGuard&) = delete;
    UniqueGuard& operator=(const UniqueGuard&) = delete;

   private:
    RwLock& lock_;
  };

  // Exclusive ownership for a run of steps: taken with the long wait.
  class RunGuard : public UniqueGuard {
   public:
    RunGuard(RwLock& lock, const ReaderCounts& counts, std::size_t column) noexcept
        : UniqueGuard(lock, counts, column, Wait::Long) {}
  };

 private:
  static constexpr std::uint32_t kWriter = 1;  // a writer holds the word
  // Threads may sleep waiting for the word; stays up on a free word until a
  // release wakes them.
  static constexpr std::uint32_t kSleepers = 2;
  static constexpr std::uint32_t kDrainer = 4;  // the writer may sleep waiting for readers

  static void lower(Reader reader) noexcept {
    if (reader.plain_release) [[likely]] {
      // Only this thread changes the count.
      reader.count->store(reader.before, std::memory_order_release);
    } else {
      reader.count->fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  static constexpr std::uint64_t row_bit(std::uint32_t row) noexcept {
    return std::uint64_t{1} << row;
  }
  // A writer forgets the rows it found idle at every this many of a thread's
  // exclusive locks that found idle rows (the only ones counted): often
  // enough that a row whose thread went to sleep or moved to other names
  // costs a busy writer nothing for long, rarely enough that a reader coming
  // back raises its bit again (a read-modify-write on the lock's line) at
  // most once in that many writes.
  static constexpr std::uint32_t kTakesPerForget = 256;

  // While a writer holds the word: lowers the reader's count, waits for the
  // word to be free, raises the count again. Once the word reads free: raises
  // the row's bit if it is down and reads the word again. Until the word reads
  // free with the bit up.
  void lock_shared_slow(Reader reader, std::uint64_t bit) noexcept;
  // Waits for the word to be free and takes it.
  void take_word(Wait wait) noexcept;
  void wait_for_readers(const std::atomic<std::uint32_t>& count) noexcept;
  // Waits while the word is taken.
  void wait_while_taken(Wait wait) noexcept;
  // Raises the sleepers flag while a writer holds the word and sleeps until
  // woken or its deadline; returns at once when the word is free. Whether it
  // slept.
  bool sleep() noexcept;
  // A release with the sleepers flag up: now and then calls wake_one.
  void wake_sleepers() noexcept;
  // Wakes one sleeper, unless one was woken less than a period ago.
  void wake_one() noexcept;
  void wake_one_now() noexcept;
  void wake_drainer() noexcept;

  std::atomic<std::uint32_t> word_{0};
  // Where sleepers on the word sleep: the time of the last wake-up, in units
  // of 1024 ns (wrapping), moved on by every wake-up.
  std::atomic<std::uint32_t> round_{0};
  // Bit r: row r of the counts may count a reader of this lock. Raised by the
  // row's readers, lowered by a writer holding the word that found the row's
  // count at zero; beside the word, so that neither side reads a line more
  // for it.
  std::atomic<std::uint64_t> rows_{0};
};

static_assert(ReaderSlots::kMostRows <= 64, "a lock notes its rows in one word");
// A store's shard is its lock, its table and a generation on one cache line.
static_assert(sizeof(RwLock) == 16, "the lock is two words and its rows");

}  // namespace vell
