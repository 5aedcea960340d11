#include "box_cache.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "box_pool_counts.hpp"

namespace vell {

// The process-wide side of the cache: batches of free blocks that threads
// have handed over, and the chunks that blocks are carved from. Taken only
// once per kBatch blocks a thread makes or frees beyond its own list, so one
// mutex serves it.
//
// A batch is a chain of free blocks linked through their first word, as on a
// thread's list; its first block also holds, in its next two words, the next
// batch in the pool and the batch's length.
//
// Memory goes back to the system a chunk at a time. Chunks are aligned to
// their size, so the chunk of a block is its address with the low bits
// cleared, and they are laid out in slabs, each slab starting with the
// records of its chunks. When the pool holds many free blocks, a trim counts
// them chunk by chunk: a chunk all of whose blocks are in the pool holds no
// value and no thread's cached block, so its blocks leave the pool and the
// chunk becomes empty. A few empty chunks stay as they are, ready for the
// next values; the pages of the others are given back to the system
// (madvise), and are the system's zeroed pages again when a chunk is carved
// anew. A slab is never freed, so every record stays valid and all memory
// stays reachable. Blocks on threads' lists and in the pool's partly used
// chunks are all that the process keeps beyond the empty reserve.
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
      free_blocks_ -= count;
      return count;
    }
    return carve(size, chain);
  }

  // Puts a poisoned chain of `count` blocks, its last one ending it, in the pool.
  void give(Free* chain, std::uint32_t count) noexcept {
    const std::lock_guard guard(mutex_);
    push_batch(chain, count);
    free_blocks_ += count;
    given_ += count;
    if (given_ >= trim_at_) trim();
  }

  std::size_t carved() {
    const std::lock_guard guard(mutex_);
    return carved_;
  }

  BoxPoolCounts counts() {
    const std::lock_guard guard(mutex_);
    return BoxPoolCounts{free_blocks_,    chunks_ - decommitted_chunks_,
                         empty_chunks_,   kChunkBytes,
                         reserve_target_, kMaxReserveChunks,
                         kTrimFloor};
  }

 private:
  struct Batch {
    Free* next;  // the block after this one, as on a thread's list
    Batch* next_batch;
    std::uint32_t count;
  };

  // What the pool knows of one chunk, in its slab's header.
  struct Chunk {
    unsigned char* base = nullptr;  // aligned to kChunkBytes
    Chunk* next_empty = nullptr;    // on one of the lists of empty chunks
    std::uint32_t idle = 0;         // a trim's count of its blocks in the pool
    // During a trim: those blocks, in full batches and a chain of the rest.
    Batch* runs = nullptr;
    Free* pooled = nullptr;
    std::uint32_t pooled_count = 0;
    bool empty = false;  // holds no block, in use or free
  };

  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kChunksPerSlab = 32;
  // A chunk's first word points to its record; 16 keeps blocks 16-aligned.
  static constexpr std::size_t kChunkHeader = 16;
  // Empty chunks kept with their pages, ready for the next values: at first
  // enough that values made and freed in bulk on the scale of a thread's
  // list never reach the system. A program that makes and drops large values
  // again and again would take back, as new zeroed pages, every chunk a drop
  // gave away: each chunk taken back so raises the reserve by one, up to
  // kMaxReserveChunks (8 MiB), which bounds what the pool keeps for good.
  static constexpr std::size_t kReserveChunks = 16;
  static constexpr std::size_t kMaxReserveChunks = 128;
  // The pool trims once this many blocks have been given to it since the
  // last trim, and at least as many as that trim left in it: a trim's cost,
  // a pass over the blocks in the pool, is then spread over at least as many
  // blocks given, whatever is left each time.
  static constexpr std::size_t kTrimFloor = 4 * kReserveChunks * (kChunkBytes / 48);

  struct Slab {
    Slab* next = nullptr;  // the slab made before this one
    std::size_t used = 0;  // chunks carved from so far
    Chunk chunks[kChunksPerSlab];
  };
  // The slab's header, then chunks from the first aligned address on.
  static constexpr std::size_t kSlabBytes = sizeof(Slab) + kChunkBytes * (kChunksPerSlab + 1);

  friend bool hold_pool_across_forks() noexcept;

  static Chunk* chunk_of(const void* block) noexcept {
    const auto base = reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1);
    return *reinterpret_cast<Chunk* const*>(base);
  }

  void push_batch(Free* chain, std::uint32_t count) noexcept {
    Batch* const batch = reinterpret_cast<Batch*>(chain);
    VELL_UNPOISON(batch, sizeof(Batch));
    batch->next_batch = batches_;
    batch->count = count;
    VELL_POISON(batch, sizeof(Batch));
    batches_ = batch;
  }

  // Under the lock: a chunk to carve from, an empty one if there is one.
  Chunk* fresh_chunk() {
    Chunk* chunk = nullptr;
    if (reserve_ != nullptr) {
      chunk = std::exchange(reserve_, reserve_->next_empty);
      --reserve_count_;
    } else if (released_ != nullptr) {
      chunk = std::exchange(released_, released_->next_empty);
      --decommitted_chunks_;
      reserve_target_ = std::min(kMaxReserveChunks, reserve_target_ + 1);
      // Its pages come back in one call rather than a fault each (the whole
      // chunk is carved); a system without the advice faults them in.
#ifdef MADV_POPULATE_WRITE
      static_cast<void>(::madvise(chunk->base, kChunkBytes, MADV_POPULATE_WRITE));
#endif
    } else {
      if (slabs_ == nullptr || slabs_->used == kChunksPerSlab) {
        void* const memory = ::operator new(kSlabBytes);
        Slab* const slab = new (memory) Slab{};
        slab->next = slabs_;
        auto first = reinterpret_cast<std::uintptr_t>(slab + 1);
        first = (first + kChunkBytes - 1) & ~(kChunkBytes - 1);
        for (std::size_t i = 0; i < kChunksPerSlab; ++i) {
          slab->chunks[i].base = reinterpret_cast<unsigned char*>(first + i * kChunkBytes);
        }
        slabs_ = slab;
      }
      chunk = &slabs_->chunks[slabs_->used++];
      ++chunks_;
    }
    if (chunk->empty) --empty_chunks_;
    chunk->empty = false;
    chunk->next_empty = nullptr;
    // An empty chunk's blocks were poisoned when it was emptied.
    VELL_UNPOISON(chunk->base, kChunkBytes);
    *reinterpret_cast<Chunk**>(chunk->base) = chunk;
    return chunk;
  }

  // Under the lock.
  std::uint32_t carve(std::size_t size, Free*& chain) {
    // Every block the cache serves has one size; a second one is a mistake
    // that would hand out blocks too small.
    if (size_ == 0) size_ = size;
    if (size != size_) std::abort();
    if (static_cast<std::size_t>(end_ - next_) < size) {
      current_ = fresh_chunk();
      next_ = current_->base + kChunkHeader;
      end_ = current_->base + kChunkBytes;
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

  template <class Visit>
  void for_each_used_chunk(Visit&& visit) noexcept {
    for (Slab* slab = slabs_; slab != nullptr; slab = slab->next) {
      for (std::size_t i = 0; i < slab->used; ++i) {
        if (!slab->chunks[i].empty) visit(slab->chunks[i]);
      }
    }
  }

  // Under the lock: takes the blocks of every chunk that has all of its
  // blocks in the pool out of it, and makes those chunks empty. One pass
  // sorts the pool's blocks by chunk into batches, counting them; each chunk
  // that keeps some then gives its batches back, so that later batches, and
  // the values made from them, keep to few chunks.
  void trim() noexcept {
    const std::size_t per_chunk = (kChunkBytes - kChunkHeader) / size_;
    for_each_used_chunk([](Chunk& chunk) {
      chunk.idle = 0;
      chunk.runs = nullptr;
      chunk.pooled = nullptr;
      chunk.pooled_count = 0;
    });
    const auto sort = [](Free* block) {
      Chunk* const chunk = chunk_of(block);
      VELL_UNPOISON(block, sizeof(Free));
      block->next = chunk->pooled;
      VELL_POISON(block, sizeof(Free));
      chunk->pooled = block;
      ++chunk->idle;
      if (++chunk->pooled_count == BoxCache::kBatch) {
        Batch* const batch = reinterpret_cast<Batch*>(block);
        VELL_UNPOISON(batch, sizeof(Batch));
        batch->next_batch = chunk->runs;
        batch->count = BoxCache::kBatch;
        VELL_POISON(batch, sizeof(Batch));
        chunk->runs = batch;
        chunk->pooled = nullptr;
        chunk->pooled_count = 0;
      }
    };
    for (Batch* batch = batches_; batch != nullptr;) {
      VELL_UNPOISON(batch, sizeof(Batch));
      Batch* const next_batch = batch->next_batch;
      Free* block = batch->next;
      VELL_POISON(batch, sizeof(Batch));
      sort(reinterpret_cast<Free*>(batch));
      while (block != nullptr) {
        VELL_UNPOISON(block, sizeof(Free));
        Free* const next = block->next;
        VELL_POISON(block, sizeof(Free));
        sort(block);
        block = next;
      }
      batch = next_batch;
    }
    batches_ = nullptr;
    free_blocks_ = 0;
    for_each_used_chunk([&](Chunk& chunk) {
      if (chunk.idle == 0) return;
      // The chunk being carved has blocks not carved yet: it is never emptied.
      if (chunk.idle < per_chunk || &chunk == current_) {
        for (Batch* run = chunk.runs; run != nullptr;) {
          VELL_UNPOISON(run, sizeof(Batch));
          Batch* const next_run = run->next_batch;
          VELL_POISON(run, sizeof(Batch));
          push_batch(reinterpret_cast<Free*>(run), BoxCache::kBatch);
          run = next_run;
        }
        if (chunk.pooled != nullptr) push_batch(chunk.pooled, chunk.pooled_count);
        free_blocks_ += chunk.idle;
        return;
      }
      chunk.empty = true;
      ++empty_chunks_;
      VELL_POISON(chunk.base, kChunkBytes);
      if (reserve_count_ < reserve_target_) {
        chunk.next_empty = reserve_;
        reserve_ = &chunk;
        ++reserve_count_;
      } else {
        decommit(chunk.base);
        chunk.next_empty = released_;
        released_ = &chunk;
        ++decommitted_chunks_;
      }
    });
    given_ = 0;
    trim_at_ = std::max(kTrimFloor, free_blocks_);
  }

  // The pages of an empty chunk go back to the system; the range stays ours.
  static void decommit(unsigned char* base) noexcept {
    static_cast<void>(::madvise(base, kChunkBytes, MADV_DONTNEED));
  }

  std::mutex mutex_;
  Batch* batches_ = nullptr;
  std::size_t free_blocks_ = 0;  // in batches_
  std::size_t given_ = 0;        // blocks given since the last trim
  std::size_t trim_at_ = kTrimFloor;
  Slab* slabs_ = nullptr;
  Chunk* current_ = nullptr;       // carved from
  unsigned char* next_ = nullptr;  // the next block to carve
  unsigned char* end_ = nullptr;   // of the chunk carved from
  Chunk* reserve_ = nullptr;       // empty chunks with their pages
  std::size_t reserve_count_ = 0;
  std::size_t reserve_target_ = kReserveChunks;
  Chunk* released_ = nullptr;  // empty chunks whose pages went back
  std::size_t chunks_ = 0;     // carved from at least once
  std::size_t empty_chunks_ = 0;
  std::size_t decommitted_chunks_ = 0;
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
    detail::ThreadState& cache = detail::t_thread;
    cache.boxes_drained = true;
    cache.box_limit = 0;
    if (cache.box_head != nullptr) BoxPool::instance().give(cache.box_head, cache.box_count);
    cache.box_head = nullptr;
    cache.box_count = 0;
  }
};

void BoxCache::start_list() noexcept {
  thread_local BoxCacheDrain drain;
  static_cast<void>(drain);
  detail::t_thread.box_limit = kCapacity;
}

void* BoxCache::take_slow(std::size_t size) {
  detail::ThreadState& cache = detail::t_thread;
  Free* chain = nullptr;
  const std::uint32_t count = BoxPool::instance().take(size, chain);
  VELL_UNPOISON(chain, size);
  Free* const rest = chain->next;
  if (cache.boxes_drained) {
    // The thread's list is gone: keep one block, the rest go back.
    if (count > 1) BoxPool::instance().give(rest, count - 1);
    return chain;
  }
  if (cache.box_limit == 0) start_list();
  cache.box_head = rest;  // the list was empty
  cache.box_count = count - 1;
  return chain;
}

void BoxCache::give_slow(void* block, std::size_t size) noexcept {
  detail::ThreadState& cache = detail::t_thread;
  if (cache.box_limit == 0 && cache.boxes_drained) {
    Free* const free = new (block) Free{nullptr};
    VELL_POISON(free, size);
    BoxPool::instance().give(free, 1);
    return;
  }
  if (cache.box_limit == 0) {
    start_list();
  } else {
    // Full: the first kBatch blocks of the list go to the pool.
    Free* const first = cache.box_head;
    Free* last = first;
    for (std::uint32_t i = 1; i < kBatch; ++i) {
      VELL_UNPOISON(last, sizeof(Free));
      Free* const next = last->next;
      VELL_POISON(last, sizeof(Free));
      last = next;
    }
    VELL_UNPOISON(last, sizeof(Free));
    cache.box_head = last->next;
    last->next = nullptr;
    VELL_POISON(last, sizeof(Free));
    cache.box_count -= kBatch;
    BoxPool::instance().give(first, kBatch);
  }
  Free* const free = static_cast<Free*>(block);
  free->next = cache.box_head;
  cache.box_head = free;
  ++cache.box_count;
  VELL_POISON(block, size);
}

std::size_t BoxCache::carved() noexcept {
  return BoxPool::instance().carved();
}

BoxPoolCounts box_pool_counts() noexcept {
  return BoxPool::instance().counts();
}

}  // namespace vell
