#include "node_allocator.hpp"

#include <type_traits>

namespace tarvo {
namespace node_cache {

static_assert(std::is_trivially_destructible_v<Lists>);

constinit thread_local Lists t_lists;

namespace {

// Frees the thread's lists when it ends. Blocks freed after it has run, by
// later thread-exit destructors, go straight to the allocator.
struct Drain {
  ~Drain() {
    Lists& lists = t_lists;
    lists.state = State::Drained;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* block = lists.head[c]) {
        unpoison(block, sizeof(FreeBlock));
        lists.head[c] = block->next;
        ::operator delete(block, (c + 1) * kGranule);
      }
      lists.count[c] = 0;
    }
  }
};

thread_local Drain t_drain;

}  // namespace

void arm() noexcept {
  // Naming the thread-local constructs it, which registers its destructor.
  [[maybe_unused]] Drain& drain = t_drain;
  t_lists.state = State::Armed;
}

}  // namespace node_cache
}  // namespace tarvo
