#include "vell/box_cache.hpp"

namespace vell {

constinit thread_local BoxCache t_box_cache;

// Empties the thread's list when the thread ends. Constructed on the thread's
// first give, which is what registers its destructor.
struct BoxCacheDrain {
  ~BoxCacheDrain() {
    BoxCache& cache = t_box_cache;
    cache.drained_ = true;
    cache.limit_ = 0;
    while (BoxCache::Free* block = cache.head_) {
      VELL_UNPOISON(block, sizeof(BoxCache::Free));
      cache.head_ = block->next;
      --cache.count_;
      ::operator delete(block);
    }
  }
};

void BoxCache::give_slow(void* block) noexcept {
  BoxCache& cache = t_box_cache;
  if (cache.limit_ == 0 && !cache.drained_) {
    thread_local BoxCacheDrain drain;
    static_cast<void>(drain);
    cache.limit_ = kCapacity;
    Free* free = static_cast<Free*>(block);
    free->next = cache.head_;
    cache.head_ = free;
    ++cache.count_;
    return;
  }
  ::operator delete(block);
}

}  // namespace vell
