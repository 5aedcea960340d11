#include "vell/box_cache.hpp"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

namespace vell {

constinit thread_local BoxCache t_box_cache;

// The process-wide side of the cache: batches of free blocks that threads
// have handed over, and the chunks that blocks are carved from. Taken only
// once per kBatch blocks a thread makes or frees beyond its own list, so one
// mutex serves it.
//
// A batch is a chain of free blocks linked through their first word, as on a
// thread's list; its first block also holds, in its next two words, the next
// batch in the pool and the batch's length. Every chunk starts with a link to
// the chunk carved before it, so that all of them stay reachable.
class BoxPool {
 public:
  using Free = BoxCache::Free;

  constexpr BoxPool() = default;

  static BoxPool& instance() noexcept;

  // A chain of 1 to kBatch blocks (more when a thread gave back its whole
  // list at exit), each poisoned; returns its length.
  std::uint32_t take(std::size_t size, Free*& chain) {
    const std::lock_guard guard(mutex_);
    if (Batch* batch = batches_) {
      VELL_UNPOISON(batch, sizeof(Batch));
      batches_ = batch->next_batch;
      const std::uint32_t count = batch->count;
      VELL_POISON(batch, sizeof(Batch));
      chain = reinterpret_cast<Free*>(batch);
      return count;
    }
    return carve(size, chain);
  }

  // Puts a poisoned chain of `count` blocks, its last one ending it, in the pool.
  void give(Free* chain, std::uint32_t count) noexcept {
    const std::lock_guard guard(mutex_);
    Batch* const batch = reinterpret_cast<Batch*>(chain);
    VELL_UNPOISON(batch, sizeof(Batch));
    batch->next_batch = batches_;
    batch->count = count;
    VELL_POISON(batch, sizeof(Batch));
    batches_ = batch;
  }

  std::size_t carved() {
    const std::lock_guard guard(mutex_);
    return carved_;
  }

 private:
  struct Batch {
    Free* next;  // the block after this one, as on a thread's list
    Batch* next_batch;
    std::uint32_t count;
  };
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kChunkHeader = 16;  // the link, keeping blocks 16-aligned

  friend bool hold_pool_across_forks() noexcept;

  // Under the lock.
  std::uint32_t carve(std::size_t size, Free*& chain) {
    // Every block the cache serves has one size; a second one is a mistake
    // that would hand out blocks too small.
    if (size_ == 0) size_ = size;
    if (size != size_) std::abort();
    if (static_cast<std::size_t>(end_ - next_) < size) {
      unsigned char* const chunk = static_cast<unsigned char*>(::operator new(kChunkBytes));
      *reinterpret_cast<void**>(chunk) = chunks_;
      chunks_ = chunk;
      next_ = chunk + kChunkHeader;
      end_ = chunk + kChunkBytes;
    }
    std::uint32_t count = 0;
    Free* last = nullptr;
    chain = nullptr;
    while (count < BoxCache::kBatch && static_cast<std::size_t>(end_ - next_) >= size) {
      Free* const block = new (next_) Free{nullptr};
      if (last != nullptr) {
        last->next = block;
        VELL_POISON(last, size);
      } else {
        chain = block;
      }
      last = block;
      next_ += size;
      ++count;
    }
    VELL_POISON(last, size);
    carved_ += count;
    return count;
  }

  std::mutex mutex_;
  Batch* batches_ = nullptr;
  void* chunks_ = nullptr;
  unsigned char* next_ = nullptr;  // the next block to carve
  unsigned char* end_ = nullptr;   // of the chunk carved from
  std::size_t size_ = 0;
  std::size_t carved_ = 0;
};

namespace {

// The pool is constant-initialized, so that no thread ever waits for another
// to set it up (a process forked meanwhile would wait for good), and never
// destroyed: values are freed by thread-exit and static destructors in any
// order, and every one of them may need it.
union PoolStorage {
  constexpr PoolStorage() : pool() {}
  ~PoolStorage() {}
  BoxPool pool;
};
constinit PoolStorage g_pool;

}  // namespace

BoxPool& BoxPool::instance() noexcept {
  return g_pool.pool;
}

// A process forked while another thread holds the pool's lock would find it
// held for good in the child, as it would the allocator's but for the same
// arrangement: the lock is taken around the fork and given back on both
// sides. Registered when the library is loaded, before any thread of its own.
bool hold_pool_across_forks() noexcept {
  return pthread_atfork([] { g_pool.pool.mutex_.lock(); }, [] { g_pool.pool.mutex_.unlock(); },
                        [] { g_pool.pool.mutex_.unlock(); }) == 0;
}

namespace {
[[maybe_unused]] const bool g_held_across_forks = hold_pool_across_forks();
}  // namespace

// Gives the thread's list to the pool when the thread ends. Constructed on the
// thread's first slow take or give, which is what registers its destructor.
struct BoxCacheDrain {
  ~BoxCacheDrain() {
    BoxCache& cache = t_box_cache;
    cache.drained_ = true;
    cache.limit_ = 0;
    if (cache.head_ != nullptr) BoxPool::instance().give(cache.head_, cache.count_);
    cache.head_ = nullptr;
    cache.count_ = 0;
  }
};

void BoxCache::start_list() noexcept {
  thread_local BoxCacheDrain drain;
  static_cast<void>(drain);
  t_box_cache.limit_ = kCapacity;
}

void* BoxCache::take_slow(std::size_t size) {
  BoxCache& cache = t_box_cache;
  Free* chain = nullptr;
  const std::uint32_t count = BoxPool::instance().take(size, chain);
  VELL_UNPOISON(chain, size);
  Free* const rest = chain->next;
  if (cache.drained_) {
    // The thread's list is gone: keep one block, the rest go back.
    if (count > 1) BoxPool::instance().give(rest, count - 1);
    return chain;
  }
  if (cache.limit_ == 0) start_list();
  cache.head_ = rest;  // the list was empty
  cache.count_ = count - 1;
  return chain;
}

void BoxCache::give_slow(void* block, std::size_t size) noexcept {
  BoxCache& cache = t_box_cache;
  if (cache.limit_ == 0 && cache.drained_) {
    Free* const free = new (block) Free{nullptr};
    VELL_POISON(free, size);
    BoxPool::instance().give(free, 1);
    return;
  }
  if (cache.limit_ == 0) {
    start_list();
  } else {
    // Full: the first kBatch blocks of the list go to the pool.
    Free* const first = cache.head_;
    Free* last = first;
    for (std::uint32_t i = 1; i < kBatch; ++i) {
      VELL_UNPOISON(last, sizeof(Free));
      Free* const next = last->next;
      VELL_POISON(last, sizeof(Free));
      last = next;
    }
    VELL_UNPOISON(last, sizeof(Free));
    cache.head_ = last->next;
    last->next = nullptr;
    VELL_POISON(last, sizeof(Free));
    cache.count_ -= kBatch;
    BoxPool::instance().give(first, kBatch);
  }
  Free* const free = static_cast<Free*>(block);
  free->next = cache.head_;
  cache.head_ = free;
  ++cache.count_;
  VELL_POISON(block, size);
}

std::size_t BoxCache::carved() noexcept {
  return BoxPool::instance().carved();
}

}  // namespace vell
