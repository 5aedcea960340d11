// A vector whose first N elements live inside it: a call that gathers a few
// objects for its own duration (a statement list of one or two, the common
// case of `run`) allocates nothing, and a longer one spills to the heap once
// its reserve or its growth asks for more.
//
// Only what those calls need: reserve, push_back, iteration. Not copyable or
// movable, so it lives in the frame of the call that fills it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tarvo {

template <class T, std::size_t N>
class InlineVector {
  static_assert(N > 0);
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  InlineVector() noexcept = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;
  ~InlineVector() {
    std::destroy(begin(), end());
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
  }

  void reserve(std::size_t capacity) {
    if (capacity > capacity_) move_to(capacity);
  }

  void push_back(T&& item) {
    if (size_ == capacity_) move_to(capacity_ * 2);
    std::construct_at(data_ + size_, std::move(item));
    ++size_;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  bool is_inline() const noexcept { return data_ == inline_data(); }
  const T* inline_data() const noexcept { return reinterpret_cast<const T*>(storage_); }
  T* inline_data() noexcept { return reinterpret_cast<T*>(storage_); }

  // Moves the elements into a heap block of `capacity` (which throws
  // bad_alloc before anything has changed).
  void move_to(std::size_t capacity) {
    T* fresh = std::allocator<T>().allocate(capacity);
    std::uninitialized_move(begin(), end(), fresh);
    std::destroy(begin(), end());
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
  }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  T* data_ = inline_data();
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace tarvo
