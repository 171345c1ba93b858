#include "platform/park.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace platform {

#ifdef _WIN32

// MinGW's libstdc++ builds std::atomic::wait on a condition variable that its
// notify signals without the matching lock, so a wake-up can be lost for good
// (GCC bug 106183). WaitOnAddress is the system's own wait on a word.
void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
  while (word.load(std::memory_order_seq_cst) == old) {
    WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &old, sizeof old, INFINITE);
  }
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressSingle(&word); }

#else

// libstdc++ 12's notify_one skips the system call when its count of sleepers
// reads zero, and a sleeper counts itself before it loads the word: a
// store-load pattern on each side, which only sequential consistency orders.
// So the word is loaded seq_cst here, and changed by seq_cst exchanges.
void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
  word.wait(old, std::memory_order_seq_cst);
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept { word.notify_one(); }

#endif

}  // namespace platform
