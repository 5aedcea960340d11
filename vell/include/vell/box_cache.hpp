// A per-thread cache of the memory blocks that hold shared values.
//
// Every computed value is one block of the same size, allocated when the value
// is made and freed when its last reference goes, often a few instructions
// later on the same thread. A freed block goes onto a short list of the
// freeing thread and the next value made on that thread takes it back, which
// costs a few loads and stores instead of a call into the allocator and back
// (measured at about 37 ns a pair on this system's malloc).
//
// Every block is an ordinary allocation of its own. A block may be freed on a
// thread other than the one that made it; it then simply joins the freeing
// thread's list, and a list that is full hands blocks back to the allocator,
// so no thread ever holds more than kCapacity blocks. At thread exit the list
// is given back; a value freed after that, by a later thread-exit destructor,
// goes straight to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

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

  // A block of `size` bytes (always the size of a value's box).
  template <std::size_t size>
  static void* take();

  // Gives back a block from take<size>().
  template <std::size_t size>
  static void give(void* block) noexcept;

  // Blocks on this thread's list; for tests.
  static std::uint32_t cached() noexcept;

 private:
  struct Free {
    Free* next;
  };

  // Until a thread first gives a block back its limit is 0, so that the first
  // give arranges for the list to be emptied at thread exit; once it has
  // been, the limit is 0 for good.
  static void give_slow(void* block) noexcept;
  friend struct BoxCacheDrain;

  Free* head_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t limit_ = 0;
  bool drained_ = false;
};

// The calling thread's cache. Trivially destructible, so it stays usable while
// the thread's other thread-locals are destroyed; constant-initialized and
// initial-exec, so that every use, from a shared-object build too, is a plain
// access without a call.
extern constinit thread_local BoxCache t_box_cache __attribute__((tls_model("initial-exec")));

template <std::size_t size>
inline void* BoxCache::take() {
  // The thread-local is named at every use rather than bound to a reference:
  // through a reference, g++ 12's -fsanitize=null reports a null access here
  // that cannot happen.
  if (Free* block = t_box_cache.head_) {
    VELL_UNPOISON(block, size);
    t_box_cache.head_ = block->next;
    --t_box_cache.count_;
    return block;
  }
  return ::operator new(size);
}

template <std::size_t size>
inline void BoxCache::give(void* block) noexcept {
  if (t_box_cache.count_ < t_box_cache.limit_) {
    Free* free = static_cast<Free*>(block);
    free->next = t_box_cache.head_;
    t_box_cache.head_ = free;
    ++t_box_cache.count_;
    VELL_POISON(block, size);
    return;
  }
  give_slow(block);
}

inline std::uint32_t BoxCache::cached() noexcept {
  return t_box_cache.count_;
}

}  // namespace vell
