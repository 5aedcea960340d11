#include "reader_slots.hpp"

#include "process_fence.hpp"
#include "thread_state.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>

#include "platform.hpp"

namespace vell {

alignas(kCacheLine) constinit std::atomic<std::size_t> ReaderSlots::rows_in_use_{0};

namespace {

// Which own rows are taken, bit r for row r; how many threads count in each
// shared row; and the shared row handed out last. Constant-initialized and
// never destroyed, so that a thread ending while the process exits can still
// give its row back.
constinit std::mutex registry_lock;
constinit std::uint64_t rows_taken = 0;
constinit std::uint32_t shared_users[ReaderSlots::kSharedRows] = {};
constinit std::uint32_t shared_turn = 0;

std::uint32_t code_of(std::size_t row, bool shared, bool plain_release) noexcept {
  return static_cast<std::uint32_t>(row + 1) << 2 | (plain_release ? 2u : 0u) | (shared ? 1u : 0u);
}

// Under the registry lock, after every change: the rows up to the highest
// one a thread holds. A thread raises the figure before its first count, and
// a row comes off it only once its last thread has ended, holding no lock.
void update_rows_in_use(std::atomic<std::size_t>& rows, std::size_t own) noexcept {
  std::size_t in_use = static_cast<std::size_t>(std::bit_width(rows_taken));
  for (std::size_t i = 0; i < ReaderSlots::kSharedRows; ++i) {
    if (shared_users[i] != 0) in_use = own + i + 1;
  }
  rows.store(in_use, std::memory_order_seq_cst);
}

}  // namespace

std::size_t ReaderSlots::own_rows_for(std::size_t processors) noexcept {
  return std::clamp<std::size_t>(processors, 8, ReaderSlots::kMostOwnRows);
}

std::size_t ReaderSlots::own_rows() {
  static const std::size_t rows = own_rows_for(available_processors());
  return rows;
}

// Gives the thread's row back when the thread ends. Constructed on the
// thread's first shared lock, which is what registers its destructor.
struct ReaderSlotReturn {
  ~ReaderSlotReturn() {
    const ReaderSlots::Slot slot = ReaderSlots::unpack(detail::t_thread.reader_slot);
    const std::size_t own = ReaderSlots::own_rows();
    std::lock_guard guard(registry_lock);
    if (slot.shared) {
      --shared_users[slot.row - own];
    } else {
      rows_taken &= ~(std::uint64_t{1} << slot.row);
    }
    update_rows_in_use(ReaderSlots::rows_in_use_, own);
    // A shared lock taken later, by another thread-local's destructor, takes a
    // shared row for good: the own row may already be another thread's.
    detail::t_thread.reader_slot = 0;
    detail::t_thread.reader_row_given_back = true;
  }
};

std::uint32_t ReaderSlots::take() noexcept {
  if (!detail::t_thread.reader_row_given_back) {
    thread_local ReaderSlotReturn give_back;
    static_cast<void>(give_back);
  }
  const std::size_t own = own_rows();
  // Asked before the first count is raised, so that a writer that finds a
  // count and needs the fence finds the process registered for it.
  const bool fenced = process_fence_available();
  std::lock_guard guard(registry_lock);
  const auto row = static_cast<std::size_t>(std::countr_one(rows_taken));
  std::uint32_t code;
  if (row < own && !detail::t_thread.reader_row_given_back) {
    rows_taken |= std::uint64_t{1} << row;
    code = code_of(row, false, fenced);
  } else {
    const std::uint32_t shared = shared_turn++ % kSharedRows;
    ++shared_users[shared];
    code = code_of(own + shared, true, false);
  }
  update_rows_in_use(rows_in_use_, own);
  detail::t_thread.reader_slot = code;
  return code;
}

ReaderCounts::ReaderCounts(std::size_t locks) noexcept
    : locks_(locks), rows_(new std::atomic<std::atomic<std::uint32_t>*>[ReaderSlots::row_count()]) {
  for (std::size_t i = 0; i < ReaderSlots::row_count(); ++i) rows_[i].store(nullptr);
}

ReaderCounts::~ReaderCounts() {
  for (std::size_t i = 0; i < ReaderSlots::row_count(); ++i) {
    if (std::atomic<std::uint32_t>* counts = rows_[i].load(std::memory_order_relaxed)) {
      ::operator delete (counts, std::align_val_t{kCacheLine});
    }
  }
}

std::atomic<std::uint32_t>* ReaderCounts::make_row(std::size_t row) noexcept {
  const std::size_t count = std::max<std::size_t>(1, locks_) * kSpacing;
  auto* counts = static_cast<std::atomic<std::uint32_t>*>(
      ::operator new (count * sizeof(std::atomic<std::uint32_t>), std::align_val_t{kCacheLine}));
  for (std::size_t i = 0; i < count; ++i) new (&counts[i]) std::atomic<std::uint32_t>(0);
  // A shared row may be made by two threads at once: the first to publish wins.
  std::atomic<std::uint32_t>* expected = nullptr;
  if (!rows_[row].compare_exchange_strong(expected, counts, std::memory_order_seq_cst)) {
    ::operator delete (counts, std::align_val_t{kCacheLine});
    return expected;
  }
  return counts;
}

std::size_t ReaderCounts::bytes() const noexcept {
  std::size_t made = 0;
  for (std::size_t i = 0; i < ReaderSlots::row_count(); ++i) {
    if (rows_[i].load(std::memory_order_relaxed) != nullptr) ++made;
  }
  return made * std::max<std::size_t>(1, locks_) * kCacheLine;
}

}  // namespace vell
