// Bounded busy-waiting for a condition that another thread is about to make
// true. A waiter that spins first and sleeps only after keeps a hand-off
// between two running threads free of a sleep and a wake-up, which cost
// microseconds to tens of microseconds where waking a thread on another core
// goes through a hypervisor. It polls at an even pace rather than backing off
// exponentially: a hand-off between cores takes a fraction of a microsecond,
// and a waiter that polls ever more rarely sees it ever later.
#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#elif defined(_M_ARM64)
#include <intrin.h>
#endif

namespace channels {

// Tells the processor that the calling thread is busy-waiting, so that it
// spends less power and gives way to a sibling hardware thread. Does nothing
// where the processor has no such hint.
inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#elif defined(_M_ARM64)
  __yield();
#elif defined(__aarch64__) || (defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  __asm__ __volatile__("yield");  // ARMv7 and later; older ARM has no such hint
#endif
}

// How long a waiter on words of atomic type Atom busy-waits before it sleeps:
// `polls` polls a processor hint apart, then polls a yield apart for as long
// as a `yielding` made at the first says there is more.
//
// About 64 hints (a microsecond or so) catch a counterpart that is running on
// another core. The yields let a counterpart waiting for this core run, and
// go on for about what a sleep and a wake-up cost where waking a thread on
// another core goes through a hypervisor (some 20 us): a waiter whose
// counterpart comes later than that loses at most as much again as sleeping
// at once would have cost, and one whose counterpart comes sooner saves it
// whole. The budget is a time, not a count: on an idle machine a yield
// returns in well under a microsecond, and the waiter yields some tens of
// times; on a loaded one a yield gives the core away for a scheduler time
// slice, milliseconds, so the first yield spends the budget and the waiter
// then sleeps instead of handing its core back and forth for the whole wait.
//
// A model checker gives its own atomic type a budget of its own, a count:
// its clock stands still, the length of the busy phase does not change what
// the code may do, and each poll multiplies the schedules to explore. Its
// give_way is its own too: its threads take turns on one system thread,
// which a system yield would only take off the machine's cores.
template <template <class> class Atom>
struct spin_budget {
  static constexpr int polls = 64;

  // Lets another thread that is ready to run have the core, if there is one.
  static void give_way() { std::this_thread::yield(); }

  // The yield phase, from the moment it is made.
  class yielding {
   public:
    [[nodiscard]] bool more() const { return clock::now() < end_; }

   private:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds length{20};
    clock::time_point end_ = clock::now() + length;
  };
};

// Returns true as soon as `ready()` holds, or false once the budget for
// Atom is spent without it. `ready` should be a cheap atomic load.
template <template <class> class Atom, class Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < spin_budget<Atom>::polls; ++i) {
    if (ready()) {
      return true;
    }
    spin_hint();
  }
  for (typename spin_budget<Atom>::yielding phase; phase.more();) {
    if (ready()) {
      return true;
    }
    spin_budget<Atom>::give_way();
  }
  return ready();
}

}  // namespace channels
