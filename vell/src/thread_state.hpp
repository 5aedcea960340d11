// Everything the core keeps per thread, in one place.
//
// One object per thread, `t_thread`. It is constant-initialized and trivially
// destructible, and its model is initial-exec: every read on the hot path (a
// level counted, a step polled, a block taken or given back) is a plain load
// or store relative to the thread pointer, with no call and no guard, also
// when the core sits in a module loaded at run time; it takes a few dozen
// bytes of the static TLS block the loader keeps spare. Being trivially
// destructible it stays usable while the thread's other thread-locals are
// destroyed: values freed and programs run from their destructors still work.
//
// Who reads what:
//   levels, host_call, stack_floor, stack_low, stack_high
//       the nesting guard and program entries (nesting_guard.hpp, nesting.cpp)
//   poll_countdown   every step of evaluation and comparison (poll_step.hpp)
//   pending, draining  freeing values without recursion (ValueRef::destroy)
//   box_head, box_count, box_limit, boxes_drained
//                    the thread's list of free value blocks (box_cache.hpp)
//   reader_slot, reader_row_given_back
//                    the store locks' reader counts (reader_slots.hpp)
//   lock_releases, lock_takes
//                    the store locks' releases with sleepers, and their
//                    exclusive locks with idle rows (rwlock.hpp, rwlock.cpp)
//   hash_keys, hash_keys_drawn
//                    the key pair the next store made on the thread takes (store.cpp)
//
// At thread exit two things go back to the process, each arranged by a
// thread-local object of its own that the first use registers: the blocks of
// the thread's list go to the process-wide pool (box_cache.cpp), and an own row of
// reader counts goes back to the free rows (reader_slots.cpp). Each then
// marks the state so that later uses, from destructors that run after it, go
// without: blocks come from and go to the pool one at a time, and reader
// counts go to a shared row.
//
// At fork the child's one thread goes on with the state of the thread that
// forked, which is consistent: nothing here is shared with another thread,
// and the pool behind the block list is held across the fork (box_cache.cpp).
// The hash keys go on from the parent's too: the child's next store takes the
// pair the parent's next store will, keys the child could read anyway.
#pragma once

#include <cstdint>
#include <limits>

#include "vell/poll.hpp"

namespace vell::detail {

class HostCallRecord;

// A free value block on a thread's list or in the pool.
struct FreeBlock {
  FreeBlock* next;
};

struct ThreadState {
  // Levels of evaluation in progress. A Python function called from the
  // language can run another program on the same thread, and the levels of
  // both count against one limit, so the count belongs to the thread.
  std::uint32_t levels = 0;
  // Steps left before the host's poll hook is called.
  std::uint32_t poll_countdown = kPollInterval;
  // The innermost call out to host code (see HostCall).
  const HostCallRecord* host_call = nullptr;
  // The lowest address a level may start at: the low end of the stack plus a
  // reserve; the maximum until the stack's bounds have been looked up, so
  // that the first level checks them.
  std::uintptr_t stack_floor = std::numeric_limits<std::uintptr_t>::max();
  // The thread's stack as the thread library tells it; both 0 until looked up
  // or when it cannot tell.
  std::uintptr_t stack_low = 0;
  std::uintptr_t stack_high = 0;

  // Boxes whose count reached zero while a release was freeing others,
  // linked through their count words; and whether such a release is under
  // way. The boxes are ValueRef's own type, private to it.
  void* pending = nullptr;
  bool draining = false;

  // The thread's free value blocks. Until the thread first takes or gives a
  // block the limit is 0, so that the first of them arranges for the list to
  // be given back at thread exit; once it has been, `drained` is set and the
  // limit stays 0.
  bool boxes_drained = false;
  std::uint32_t box_count = 0;
  std::uint32_t box_limit = 0;
  FreeBlock* box_head = nullptr;

  // The thread's reader slot, packed (ReaderSlots::unpack), 0 until it has
  // one; and whether its own row was given back at exit.
  std::uint32_t reader_slot = 0;
  bool reader_row_given_back = false;
  // The thread's releases of a store lock that found sleepers, counted to
  // read the clock at every so many of them.
  std::uint32_t lock_releases = 0;
  // Its exclusive locks that found rows idle, counted to forget those rows
  // at every so many of them.
  std::uint32_t lock_takes = 0;

  // Drawn from the OS when the thread first makes a store; each new store
  // takes the pair and raises k0, so stores made one after the other differ.
  bool hash_keys_drawn = false;
  std::uint64_t hash_keys[2] = {0, 0};
};

extern constinit thread_local ThreadState t_thread __attribute__((tls_model("initial-exec")));

}  // namespace vell::detail
