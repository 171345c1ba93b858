// Bounded busy-waiting for a condition that another thread is about to make
// true. A waiter that spins first and sleeps only after keeps a hand-off
// between two running threads free of a sleep and a wake-up, which cost tens
// of microseconds where waking a thread on another core is slow.
#pragma once

#include <chrono>
#include <thread>

namespace platform {

// Returns true as soon as `ready()` holds, or false once about 20 µs have
// passed without it. It polls a few times for a counterpart running on
// another core, then yields between polls, so that a counterpart waiting for
// this core gets to run. `ready` should be a cheap atomic load.
template <class Ready>
bool spin_until(Ready ready) {
  constexpr int polls = 32;
  constexpr std::chrono::microseconds budget(20);
  for (int i = 0; i < polls; ++i) {
    if (ready()) {
      return true;
    }
  }
  const auto end = std::chrono::steady_clock::now() + budget;
  do {
    std::this_thread::yield();
    if (ready()) {
      return true;
    }
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace platform
