// Bounded busy-waiting for a condition that another thread is about to make
// true, used before parking so that a hand-off between two running threads
// never pays for a sleep and a wake-up.
#pragma once

namespace platform {

// Number of polls before a waiter gives up and parks: long enough to cover a
// counterpart on another core finishing a short critical section or a hand-off,
// short enough that a waiter left idle burns only microseconds.
inline constexpr int spin_limit = 2000;

// Returns true as soon as `ready()` holds, or false after `spin_limit` polls.
// Never blocks; `ready` should be a cheap atomic load.
template <class Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < spin_limit; ++i) {
    if (ready()) {
      return true;
    }
  }
  return false;
}

}  // namespace platform
