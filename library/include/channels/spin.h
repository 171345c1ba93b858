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

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
// The intrinsic alone, rather than all of <intrin.h>, whose weight every
// file that includes the channel would carry.
extern "C" void _mm_pause();
#pragma intrinsic(_mm_pause)
#elif defined(_MSC_VER) && !defined(__clang__) && defined(_M_ARM64)
extern "C" void __yield();
#pragma intrinsic(__yield)
#endif

namespace channels::detail {

// Tells the processor that the calling thread is busy-waiting, so that it
// spends less power and gives way to a sibling hardware thread. Does nothing
// where the processor has no such hint. GCC and Clang (clang-cl too) spell it
// as a builtin or one instruction, MSVC as an intrinsic.
inline void spin_hint() noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#elif (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__aarch64__) || (defined(__ARM_ARCH) && __ARM_ARCH >= 7))
  __asm__ __volatile__("yield");  // ARMv7 and later; older ARM has no such hint
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
  __yield();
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
    skip_ = skip_ == clock::duration::zero() ? first_skip : 2 * skip_;
    if (skip_ > longest_skip) {
      skip_ = longest_skip;
    }
    skip_until_ = end + skip_;
    return false;
  }

 private:
  clock::time_point skip_until_{};  // no yields before this
  clock::duration skip_{};          // the last skip's length; zero after a cheap yield
};

// How long a thread's busy-waits poll before they yield, from what its
// recent polls caught.
//
// Polls pay while the counterpart runs on another core: it comes within
// microseconds, and a poll sees it at once. They are lost while the
// counterpart waits for the waiter's own core: beside a busy stranger the
// scheduler may put two counterparts on one core and the stranger alone on
// the other, and then every poll only holds up the counterpart it waits for.
// So a busy-wait whose polls caught what it waited for lets the next poll
// twice as long, up to `longest`, and one whose polls were in vain lets the
// next poll half as long, down to `shortest`. Among many threads the window
// stays long while most waits end in their polls, and collapses within a few
// waits where they stop paying.
class poll_window {
 public:
  using clock = std::chrono::steady_clock;

  // A counterpart that runs on another core comes within a few microseconds
  // of a hand-off, even with many threads taking turns on the cores; 250 ns
  // is a few polls past the clock's reading.
  static constexpr clock::duration shortest = std::chrono::nanoseconds{250};
  static constexpr clock::duration longest = std::chrono::microseconds{8};

  // How long the next busy-wait polls.
  [[nodiscard]] constexpr clock::duration length() const noexcept { return length_; }

  // Records a busy-wait whose polls caught what it waited for.
  constexpr void caught() noexcept {
    length_ *= 2;
    if (length_ > longest) {
      length_ = longest;
    }
  }

  // Records a busy-wait whose polls ran out.
  constexpr void missed() noexcept {
    length_ /= 2;
    if (length_ < shortest) {
      length_ = shortest;
    }
  }

 private:
  clock::duration length_ = longest;
};

// How long a waiter on words of atomic type Atom busy-waits before it sleeps:
// polls a processor hint apart for as long as a `polling` says there is
// more, then polls a yield apart for as long as a `yielding` says there is
// more, each made where its phase starts.
//
// The polls catch a counterpart that is running on another core; how long
// they go on is the thread's poll_window. The clock is read only after the
// first `unclocked` polls, so that a wait the first polls end costs no
// reading. The yields let a counterpart waiting for this core run, and go on
// for about what a sleep and a wake-up cost where waking a thread on another
// core goes through a hypervisor (some 20 us): a waiter whose counterpart
// comes later than that loses at most as much again as sleeping at once would
// have cost, and one whose counterpart comes sooner saves it whole. Both
// budgets are times, not counts: a processor hint takes from a few to some
// hundred cycles by make, and on an idle machine a yield returns in well
// under a microsecond, and the waiter yields some tens of times. Where a
// yield hands the core to a stranger for a time slice, the waiter stops at
// that yield and sleeps, and its thread skips yielding for a while
// (yield_cost), since its next yields would most likely do the same.
//
// A model checker gives its own atomic type a budget of its own, a count:
// its clock stands still, the length of the busy phase does not change what
// the code may do, and each poll multiplies the schedules to explore. Its
// yield is its own too: its threads take turns on one system thread, which a
// system yield would only take off the machine's cores.
template <template <class> class Atom>
struct spin_budget {
  // The poll phase of one busy-wait, from the moment it is made.
  class polling {
   public:
    // Returns true while the phase lasts; called after each poll that did not
    // catch what the wait waits for. Once the phase has lasted the thread's
    // poll window past the first `unclocked` polls, records the miss and
    // returns false.
    bool more() {
      if (++polls_ % unclocked != 0) {
        return true;
      }
      const clock::time_point now = clock::now();
      if (polls_ == unclocked) {
        end_ = now + window.length();
        return true;
      }
      if (now < end_) {
        return true;
      }
      window.missed();
      return false;
    }

    // Records that a poll caught what the wait waits for.
    static void caught() { window.caught(); }

   private:
    using clock = poll_window::clock;
    static constexpr int unclocked = 16;

    // The calling thread's record, kept across its busy-waits.
    static constinit inline thread_local poll_window window;

    int polls_ = 0;
    clock::time_point end_;  // set at the first reading of the clock
  };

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
  typename spin_budget<Atom>::polling polls;
  do {
    if (ready()) {
      polls.caught();
      return true;
    }
    spin_hint();
  } while (polls.more());
  for (typename spin_budget<Atom>::yielding yields; yields.give_way();) {
    if (ready()) {
      return true;
    }
  }
  return ready();
}

}  // namespace channels::detail
