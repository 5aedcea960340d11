// The allocator of the tree nodes the builders make.
//
// Each builder allocates one node (with its shared count, in one block), and
// the node is usually freed soon after on the same thread: the naive way of
// feeding a record builds a few literals and lets, runs them and drops them.
// A call into malloc and free for each block costs more than building the
// node, so a freed block goes onto a short list of its size on the freeing
// thread, and the next node of that size made there takes it back.
//
// The lists are per thread and never shared, so no lock or atomic is needed,
// with or without the interpreter lock. A thread caches blocks only once it
// has made a node (arming registers the drain that frees its lists when it
// ends); a block freed on a thread that made none, or beyond a list's
// capacity, or after the thread's drain has run, goes straight to the
// allocator. So no thread holds more than kCapacity free blocks of a size.
// Blocks larger than the largest size class are never cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tarvo {
namespace node_cache {

// A node with its counts takes about 90 bytes; eight classes leave room for
// growth. The lists live in the static TLS space that the loader keeps for
// modules loaded later, which is small and shared, so they are kept small.
inline constexpr std::size_t kGranule = 16;
inline constexpr std::size_t kClasses = 8;  // blocks of up to 128 bytes
inline constexpr std::uint16_t kCapacity = 128;

struct FreeBlock {
  FreeBlock* next;
};

// Not armed yet, armed (its drain will run at thread exit), or drained.
enum class State : std::uint8_t { Unarmed, Armed, Drained };

// Constant-initialized and trivially destructible, so that it stays usable
// after the drain has run (see thread_state.hpp for the TLS model).
struct Lists {
  FreeBlock* head[kClasses] = {};
  std::uint16_t count[kClasses] = {};
  State state = State::Unarmed;
};

extern constinit thread_local Lists t_lists __attribute__((tls_model("initial-exec")));

// Registers this thread's drain; called once, by the first take.
void arm() noexcept;

constexpr std::size_t class_of(std::size_t size) {
  return (size + kGranule - 1) / kGranule - 1;
}

inline void poison(void* block, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block, (void)size;
#endif
}

inline void unpoison(void* block, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block, (void)size;
#endif
}

// Every block of a size class has the class's full size, so that a block
// freed by a node of one size can hold a node of any size of its class.
template <std::size_t kSize>
constexpr std::size_t block_size() {
  return class_of(kSize) < kClasses ? (class_of(kSize) + 1) * kGranule : kSize;
}

template <std::size_t kSize>
void* take() {
  constexpr std::size_t kClass = class_of(kSize);
  if constexpr (kClass < kClasses) {
    if (FreeBlock* block = t_lists.head[kClass]) {
      unpoison(block, block_size<kSize>());
      t_lists.head[kClass] = block->next;
      --t_lists.count[kClass];
      return block;
    }
    if (t_lists.state == State::Unarmed) arm();
  }
  return ::operator new(block_size<kSize>());
}

template <std::size_t kSize>
void give(void* block) noexcept {
  constexpr std::size_t kClass = class_of(kSize);
  if constexpr (kClass < kClasses) {
    if (t_lists.state == State::Armed && t_lists.count[kClass] < kCapacity) {
      auto* free = static_cast<FreeBlock*>(block);
      free->next = t_lists.head[kClass];
      t_lists.head[kClass] = free;
      ++t_lists.count[kClass];
      poison(block, block_size<kSize>());
      return;
    }
  }
  ::operator delete(block, block_size<kSize>());
}

}  // namespace node_cache

// The allocator for std::allocate_shared of a node: one object at a time
// (the node and its count), taken from and given to the thread's lists.
template <class T>
struct NodeAllocator {
  using value_type = T;

  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}

  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(node_cache::take<sizeof(T)>());
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(block, n * sizeof(T));
      return;
    }
    node_cache::give<sizeof(T)>(block);
  }

  template <class U>
  friend bool operator==(const NodeAllocator&, const NodeAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace tarvo
