// Bounded busy-waiting for a condition that another thread is about to make
// true. A waiter that spins first and sleeps only after keeps a hand-off
// between two running threads free of a sleep and a wake-up, which cost
// microseconds to tens of microseconds where waking a thread on another core
// goes through a hypervisor.
#pragma once

#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#elif defined(_M_ARM64)
#include <intrin.h>
#endif

namespace platform {

// Tells the processor that the calling thread is busy-waiting, so that it
// spends less power and gives way to a sibling hardware thread. Does nothing
// where the processor has no such hint.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#elif defined(_M_ARM64)
  __yield();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Returns true as soon as `ready()` holds, or false once a fixed number of
// polls have all failed. Between polls it backs off exponentially, first
// with processor hints for a counterpart running on another core, then by
// yielding, so that a counterpart waiting for this core gets to run. The
// number of polls is bounded and independent of time, so a model checker
// explores the same steps on every run. `ready` should be a cheap atomic load.
template <class Ready>
bool spin_until(Ready ready) {
  constexpr int relax_rounds = 7;  // 1, 2, 4, ... 64 hints between polls
  constexpr int yield_rounds = 4;
  for (int round = 0; round < relax_rounds; ++round) {
    if (ready()) {
      return true;
    }
    for (int i = 0; i < 1 << round; ++i) {
      cpu_relax();
    }
  }
  for (int round = 0; round < yield_rounds; ++round) {
    if (ready()) {
      return true;
    }
    std::this_thread::yield();
  }
  return ready();
}

}  // namespace platform
