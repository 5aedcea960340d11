// Reader slots: where a thread counts the shared locks it holds.
//
// A reader-writer lock whose readers all raise one word moves that word's
// cache line from core to core on nearly every lookup, even when the readers
// never meet. Here every thread instead takes a slot, a row number valid in
// every ReaderCounts table of the process, and counts its shared locks in its
// own row: one thread's counts for all the locks of a table sit together on
// that thread's own cache lines, which no other reader writes.
//
// Most rows belong to one thread at a time: a thread takes the lowest free one
// on its first shared lock and gives it back when it ends, so a later thread
// reuses it. Their owner alone changes their counts, so it may give a lock back
// with a plain store, where the process can be fenced from outside
// (process_fence.hpp: a writer about to sleep fences every reader instead).
// When every such row is taken, further threads count in the last few rows,
// which any number of threads share, with read-modify-write operations: still
// correct, slower only for those threads. Without the fence every thread gives
// its counts back that way.
//
// A writer must find every row's count for its lock at zero. It reads the
// rows its lock has noted as having counted a reader of it (rwlock.hpp), so
// that a lock read from few threads costs its writers few rows, however many
// threads the process runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform.hpp"
#include "thread_state.hpp"

namespace vell {

class ReaderSlots {
 public:
  // The calling thread's slot: its row, whether other threads count in it too,
  // and whether the thread gives its counts back with a plain store (a row of
  // its own, and a process that writers can fence) or a read-modify-write.
  struct Slot {
    std::uint32_t row;
    bool shared;
    bool plain_release;
  };

  static Slot mine() noexcept;

  // The rows up to the highest one a thread now holds: a count in a higher row
  // is zero, and a thread taking one raises this before it counts.
  static std::size_t rows_in_use() noexcept { return rows_in_use_.load(std::memory_order_seq_cst); }

  // Every table's rows: those owned by one thread at a time, then the shared ones.
  // Fixed for the process on first use.
  static std::size_t own_rows();
  static constexpr std::size_t kSharedRows = 2;
  // Own rows are at most this many (own_rows_for).
  static constexpr std::size_t kMostOwnRows = 32;
  static constexpr std::size_t kMostRows = kMostOwnRows + kSharedRows;
  static std::size_t row_count() { return own_rows() + kSharedRows; }

  // The rows for `processors` available processors: one each, at least 8 and
  // at most 32 (none counts as one).
  static std::size_t own_rows_for(std::size_t processors) noexcept;

 private:
  // A slot packed in one word, so that the thread-local costs one load: 0 until
  // the thread has a slot, then (row + 1) << 2 | plain_release << 1 | shared.
  static Slot unpack(std::uint32_t code) noexcept {
    return Slot{(code >> 2) - 1, (code & 1) != 0, (code & 2) != 0};
  }
  static std::uint32_t take() noexcept;
  friend struct ReaderSlotReturn;

  // Read by every writer: on a line of its own, which nothing written often shares.
  alignas(kCacheLine) static std::atomic<std::size_t> rows_in_use_;
};

// The calling thread's slot code is its ThreadState::reader_slot: a thread
// that gave its row back at exit counts in a shared row from then on.
inline ReaderSlots::Slot ReaderSlots::mine() noexcept {
  std::uint32_t code = detail::t_thread.reader_slot;
  if (code == 0) [[unlikely]]
    code = take();
  return unpack(code);
}

// One count per reader slot and lock, each on a cache line of its own: a
// writer reads its lock's count in every row, and were the counts of one row
// packed together, a writer of one lock would pull in the line that a reader
// of another lock keeps writing; threads on distinct names would then meet on
// nearly every lookup and binding. A row is made by the first lock its slot
// takes in this table, so a table costs a line per lock for each row in use,
// not for every row there could be: 4 KiB a thread for a store of 64 shards.
//
// A writer that finds no row yet skips it, which is sound because a reader
// publishes its row (sequentially consistent) before it raises its count and
// then reads the lock's word: a writer that read no row had taken the word
// before that, and the reader sees it taken and backs off.
class ReaderCounts {
 public:
  // Counts for `locks` locks, all zero. Running out of memory ends the process.
  explicit ReaderCounts(std::size_t locks) noexcept;
  ~ReaderCounts();
  ReaderCounts(const ReaderCounts&) = delete;
  ReaderCounts& operator=(const ReaderCounts&) = delete;

  // The count of `row` for `lock`, its row made if this is the row's first use.
  std::atomic<std::uint32_t>& at(std::size_t row, std::size_t lock) noexcept {
    std::atomic<std::uint32_t>* counts = rows_[row].load(std::memory_order_acquire);
    if (counts == nullptr) [[unlikely]]
      counts = make_row(row);
    return counts[lock * kSpacing];
  }

  // The same count for a writer, or nullptr while the row has none: no reader
  // has counted in it.
  const std::atomic<std::uint32_t>* find(std::size_t row, std::size_t lock) const noexcept {
    const std::atomic<std::uint32_t>* counts = rows_[row].load(std::memory_order_seq_cst);
    return counts == nullptr ? nullptr : counts + lock * kSpacing;
  }

  // Counts from one lock's count to the next: a cache line's worth.
  static constexpr std::size_t kSpacing = 64 / sizeof(std::atomic<std::uint32_t>);

  // Bytes the rows made so far take.
  std::size_t bytes() const noexcept;

 private:
  std::atomic<std::uint32_t>* make_row(std::size_t row) noexcept;

  std::size_t locks_;
  std::unique_ptr<std::atomic<std::atomic<std::uint32_t>*>[]> rows_;
};

}  // namespace vell
