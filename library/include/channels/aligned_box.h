// An over-aligned object kept where its holder may live in a coroutine
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // storage_ is left as it is: the object is made in it.
  template <class... Args>
  explicit aligned_box(Args&&... args)  // NOLINT(cppcoreguidelines-pro-type-member-init)
      : object_(new (place()) T(std::forward<Args>(args)...)) {}
  aligned_box(const aligned_box&) = delete;
  aligned_box& operator=(const aligned_box&) = delete;
  ~aligned_box() { object_->~T(); }

  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }

 private:
  // The first address in storage_ aligned for T, which leaves room for one.
  // (Worked out by hand: std::align would bring in <memory>, which
  // outweighs the rest of the channel's headers.)
  void* place() noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an address's alignment is its number's
    const auto at = reinterpret_cast<std::uintptr_t>(storage_);
    return storage_ + (alignof(T) - at % alignof(T)) % alignof(T);
  }

  alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) unsigned char storage_[sizeof(T) + alignof(T)];
  T* object_;
};

}  // namespace channels::detail
