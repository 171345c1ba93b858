// An over-aligned object kept where its holder may live in a coroutine
// frame.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace channels::detail {

// Holds a T, whatever T's alignment, inside storage that needs no more than
// the default alignment of new, at the first address there aligned for T.
// A coroutine's frame is allocated with no more than that alignment (C++20
// compilers ignore the alignment of what the frame holds), so an
// over-aligned object placed in one directly would be misaligned, and code
// compiled for its alignment undefined; boxed, it is where its type says.
// The box neither copies nor moves: its object's address is handed out.
template <class T>
class aligned_box {
 public:
  template <class... Args>
  explicit aligned_box(Args&&... args) : object_(new (place()) T(std::forward<Args>(args)...)) {}
  aligned_box(const aligned_box&) = delete;
  aligned_box& operator=(const aligned_box&) = delete;
  ~aligned_box() { object_->~T(); }

  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }

 private:
  // The first address in storage_ aligned for T, which leaves room for one.
  void* place() noexcept {
    void* at = storage_;
    std::size_t space = sizeof(storage_);
    return std::align(alignof(T), sizeof(T), at, space);
  }

  alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) unsigned char storage_[sizeof(T) + alignof(T)];
  T* object_;
};

}  // namespace channels::detail
