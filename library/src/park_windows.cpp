// WaitOnAddress, the system's own wait on a word. std::atomic::wait is not
// used: MinGW's libstdc++ builds it on a condition variable that notify
// signals without the matching lock, so a wake-up can be lost for good (GCC
// bug 106183), and notify_one is a member function, which may not be called
// once a woken thread has destroyed the word.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

#include <channels/park.h>

namespace channels::detail {

// WaitOnAddress sleeps only if the word still holds `old` when the system,
// with the address's wait queue locked, compares it; WakeByAddressSingle
// takes the same lock. It may also return for no reason.
void park(const void* word, std::uint32_t old) noexcept {
  WaitOnAddress(const_cast<void*>(word), &old, sizeof old, INFINITE);
}

// The same with a timeout, in whole milliseconds, rounded up, and short of
// INFINITE.
void park_for(const void* word, std::uint32_t old, std::int64_t nanoseconds) noexcept {
  constexpr std::int64_t per_millisecond = 1'000'000;
  constexpr std::int64_t longest = INFINITE - 1;
  const std::int64_t milliseconds = (nanoseconds + per_millisecond - 1) / per_millisecond;
  WaitOnAddress(const_cast<void*>(word), &old, sizeof old,
                static_cast<DWORD>(milliseconds < longest ? milliseconds : longest));
}

// The system looks up sleepers by address and never reads the word.
void unpark_one(const void* word) noexcept { WakeByAddressSingle(const_cast<void*>(word)); }

}  // namespace channels::detail
