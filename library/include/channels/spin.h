// Bounded busy-waiting for a condition that another thread is about to make
// true. A waiter that spins first and sleeps only after keeps a hand-off
// between two running threads free of a sleep and a wake-up, which cost
// microseconds to tens of microseconds where waking a thread on another core
// goes through a hypervisor. It polls at an even pace rather than backing off
// exponentially: a hand-off between cores takes a fraction of a microsecond,
// and a waiter that polls ever more rarely sees it ever later.
#pragma once

#include <algorithm>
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

// What a thread has learnt of what its yields cost, which decides whether its
// next busy-wait yields at all.
//
// A yield is cheap while the threads ready on the waiter's core are its
// counterparts, or none: it runs them for the moment they need, or returns at
// once. It is expensive beside a stranger that is ready to run for long, a
// CPU-bound process say: the scheduler runs that for a whole time slice
// before the yielder again, and a hand-off waits for the slice; a thread
// asleep, by contrast, is woken as soon as its counterpart is done, and
// the scheduler lets a thread just woken go ahead of one that has been
// running. A yield that took longer than `expensive` ran such a slice. The
// thread then skips yielding, and sleeps at once after its polls, for a
// while: `first_skip` after one expensive yield, twice as long after each
// further one with no cheap one between, up to `longest_skip`. The first yield
// after a skip is a probe: a cheap one clears the record, an expensive one
// lengthens the next skip. Taking the scheduler's measure this way costs one
// slice per probe, a few per cent of the time at the longest skip.
class yield_cost {
 public:
  using clock = std::chrono::steady_clock;

  // A time slice or more. Counterparts' turns can add up to hundreds of
  // microseconds where one thread serves many (eight senders' yields pass
  // the core among themselves and their one receiver), and a waiter that
  // slept there instead would cost that busy thread a wake-up per hand-off;
  // 100 us and 300 us made such shapes up to four and three times slower.
  static constexpr clock::duration expensive = std::chrono::milliseconds{1};
  static constexpr clock::duration first_skip = std::chrono::milliseconds{1};
  static constexpr clock::duration longest_skip = std::chrono::milliseconds{128};

  // Whether a busy-wait at `now` should yield: false during a skip.
  [[nodiscard]] constexpr bool worth_yielding(clock::time_point now) const noexcept {
    return now >= skip_until_;
  }

  // Records a yield made at `start` that returned at `end`, and returns
  // whether it was cheap.
  constexpr bool record(clock::time_point start, clock::time_point end) noexcept {
    if (end - start <= expensive) {
      skip_ = clock::duration::zero();
      return true;
    }
    skip_ = skip_ == clock::duration::zero() ? first_skip : std::min(2 * skip_, longest_skip);
    skip_until_ = end + skip_;
    return false;
  }

 private:
  clock::time_point skip_until_{};  // no yields before this
  clock::duration skip_{};          // the last skip's length; zero after a cheap yield
};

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
// times. Where a yield hands the core to a stranger for a time slice, the
// waiter stops at that yield and sleeps, and its thread skips yielding for a
// while (yield_cost), since its next yields would most likely do the same.
//
// A model checker gives its own atomic type a budget of its own, a count:
// its clock stands still, the length of the busy phase does not change what
// the code may do, and each poll multiplies the schedules to explore. Its
// yield is its own too: its threads take turns on one system thread, which a
// system yield would only take off the machine's cores.
template <template <class> class Atom>
struct spin_budget {
  static constexpr int polls = 64;

  // The yield phase of one busy-wait, from the moment it is made.
  class yielding {
   public:
    // Yields once and returns true while the phase lasts. Returns false,
    // without yielding, once it has lasted `length` or while the thread skips
    // yields, and after a yield that proved expensive.
    bool give_way() {
      if (now_ >= end_ || !cost.worth_yielding(now_)) {
        return false;
      }
      const clock::time_point start = now_;
      std::this_thread::yield();
      now_ = clock::now();
      return cost.record(start, now_);
    }

   private:
    using clock = yield_cost::clock;
    static constexpr std::chrono::microseconds length{20};

    // The calling thread's record, kept across its busy-waits.
    static constinit inline thread_local yield_cost cost;

    clock::time_point now_ = clock::now();  // when the last yield returned
    clock::time_point end_ = now_ + length;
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
  for (typename spin_budget<Atom>::yielding phase; phase.give_way();) {
    if (ready()) {
      return true;
    }
  }
  return ready();
}

}  // namespace channels
