// A per-thread cache of the memory blocks that hold shared values.
//
// Every computed value is one block of the same size, allocated when the value
// is made and freed when its last reference goes, often a few instructions
// later on the same thread. A freed block goes onto a short list of the
// freeing thread and the next value made on that thread takes it back, which
// costs a few loads and stores instead of a call into the allocator and back
// (measured at about 37 ns a pair on this system's malloc).
//
// Blocks are carved from large chunks, without the allocator's header and
// rounding of a separate allocation for each (a 48-byte box would take 64),
// and a block freed is used again for another value. A thread whose list is
// empty takes a batch of blocks from a process-wide pool, or carves a new
// batch; a thread whose list is full moves a batch to the pool; a thread that
// ends gives its whole list to the pool. So no thread holds more than
// kCapacity free blocks, and memory freed on one thread serves the others.
// Once a thread's list has been given back at its exit, the values it still
// frees or makes, from later thread-exit destructors, go to and come from the
// pool one at a time. Once a large value is dropped, the pool gives the pages
// of chunks that hold no block back to the system, keeping a few
// (box_cache.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "thread_state.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VELL_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define VELL_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define VELL_POISON(block, size) ((void)(block), (void)(size))
#define VELL_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace vell {

class BoxCache {
 public:
  static constexpr std::uint32_t kCapacity = 256;
  // Blocks moved to or from the pool at once, and carved at once.
  static constexpr std::uint32_t kBatch = kCapacity / 2;

  // A block of `size` bytes (always the size of a value's box).
  template <std::size_t size>
  static void* take();

  // Gives back a block from take<size>().
  template <std::size_t size>
  static void give(void* block) noexcept;

  // Blocks on this thread's list; for tests.
  static std::uint32_t cached() noexcept;

  // Blocks carved from chunks so far in the process, in use or free; for tests.
  static std::size_t carved() noexcept;

 private:
  using Free = detail::FreeBlock;

  // The thread's list lives in its ThreadState (thread_state.hpp).
  static void* take_slow(std::size_t size);
  static void give_slow(void* block, std::size_t size) noexcept;
  static void start_list() noexcept;
  friend struct BoxCacheDrain;
  friend class BoxPool;
};

template <std::size_t size>
inline void* BoxCache::take() {
  // Room for the pool's three words in a free block, and blocks that can be
  // laid end to end.
  static_assert(size >= 3 * sizeof(void*) && size % alignof(void*) == 0);
  // The thread-local is named at every use rather than bound to a reference:
  // through a reference, g++ 12's -fsanitize=null reports a null access here
  // that cannot happen.
  if (Free* block = detail::t_thread.box_head) {
    VELL_UNPOISON(block, size);
    detail::t_thread.box_head = block->next;
    --detail::t_thread.box_count;
    return block;
  }
  return take_slow(size);
}

template <std::size_t size>
inline void BoxCache::give(void* block) noexcept {
  if (detail::t_thread.box_count < detail::t_thread.box_limit) {
    Free* free = static_cast<Free*>(block);
    free->next = detail::t_thread.box_head;
    detail::t_thread.box_head = free;
    ++detail::t_thread.box_count;
    VELL_POISON(block, size);
    return;
  }
  give_slow(block, size);
}

inline std::uint32_t BoxCache::cached() noexcept {
  return detail::t_thread.box_count;
}

}  // namespace vell
