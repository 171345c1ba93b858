// How a thread's busy-waits adapt to what its recent waits met: how long
// they poll (poll_window) and whether they yield (yield_cost). Each is a
// record a thread keeps across its waits; spin.h's loop consults them.
#pragma once

#include <chrono>

namespace channels::detail {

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
  // slept there instead would cost that busy thread a wake-up per hand-off:
  // docs/performance.md, "Why the lead was lost beside a hog", has what
  // shorter bounds cost such shapes.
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

}  // namespace channels::detail
