// Bounded busy-waiting for a condition that another thread is about to make
// true. A waiter that spins first and sleeps only after keeps a hand-off
// between two running threads free of a sleep and a wake-up, which cost many
// times a hand-off where waking a thread on another core goes through a
// hypervisor (docs/performance.md, "Hand-off cost"). It polls at an even pace
// rather than backing off exponentially: a hand-off between cores takes a
// fraction of a microsecond, and a waiter that polls ever more rarely sees it
// ever later.
#pragma once

#include <chrono>
#include <thread>

#include <channels/spin_hint.h>
#include <channels/spin_policy.h>

namespace channels::detail {

// How long a waiter on words of atomic type Atom busy-waits before it sleeps:
// polls a processor hint apart for as long as a `polling` says there is
// more, then polls a yield apart for as long as a `yielding` says there is
// more, each made where its phase starts.
//
// The polls catch a counterpart that is running on another core; how long they
// go on is the thread's poll_window. The clock is read only after the first
// `unclocked` polls, so that a wait the first polls end costs no reading. The
// yields let a counterpart waiting for this core run, and go on for about what
// a sleep and a wake-up cost where waking a thread on another core goes through
// a hypervisor (docs/performance.md, "Hand-off cost"): a waiter whose
// counterpart comes later than that loses at most as much again as sleeping at
// once would have cost, and one whose counterpart comes sooner saves it whole.
// Both budgets are times, not counts: a processor hint takes from a few to some
// hundred cycles by make, and on an idle machine a yield returns in well under
// a microsecond, and the waiter yields some tens of times. Where a yield hands
// the core to a stranger for a time slice, the waiter stops at that yield and
// sleeps, and its thread skips yielding for a while (yield_cost), since its
// next yields would most likely do the same.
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

    // The calling thread's record, kept across its busy-waits. Constant-
    // initialized (constinit), so its initialization cannot throw.
    static constinit inline thread_local yield_cost cost;  // NOLINT(cert-err58-cpp)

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
