// Sleeping until another thread changes a word in memory: how a thread
// parked on a lock or a channel waits, using no CPU.
//
// Each system's park compares the word and goes to sleep as one step against
// unpark_one: the Linux futex and Windows' WaitOnAddress compare it under the
// system's own lock on the address, the portable form under a lock of its
// own. So a change followed by a wake-up is never missed, whatever the
// change's memory order, and waking needs nothing of the word but its address.
//
// park, park_for and unpark_one are the library's only compiled part. They
// take the word's address and plain integers, so that one build of the library
// serves code built with any C++ standard library (the std::atomic a caller
// passes in mangles differently under each), and they give no memory order:
// the acquire that orders a waiter after the change it waited for is
// wait_loop's load, here in the header, compiled into the caller's code where
// a sanitizer the caller builds with sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <channels/api.h>

namespace channels::detail {

// The word is a std::atomic<std::uint32_t>, which the system reads as a plain
// 32-bit word at the same address; every standard library lays it out so.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  alignof(std::atomic<std::uint32_t>) == alignof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the system's wait reads a std::atomic<std::uint32_t> as a plain 32-bit word");

// The system's compare-and-sleep on the 32-bit atomic word at `word`: sleeps
// only if the word holds `old`, the look and the sleep one step against
// unpark_one. Returns once woken, and may also return for no reason (a
// signal, a stale wake-up). Orders nothing: callers look at the word again
// with a load of their own (wait_loop).
CHANNELS_API void park(const void* word, std::uint32_t old) noexcept;

// The same, sleeping for at most about `nanoseconds` (at least 1): returns
// once woken, once that time has passed, or for no reason. The system may
// round the time up (to a millisecond on Windows) and wake the thread late.
CHANNELS_API void park_for(const void* word, std::uint32_t old, std::int64_t nanoseconds) noexcept;

// Wakes at least one thread parked on the word at `word`, if there is one
// (the futex and WaitOnAddress wake one; the portable form wakes every thread
// parked in the word's bucket, and each looks at its own word again and
// sleeps on if nothing changed). Uses the address only, never the word: the
// object there may already be destroyed (the thread it woke, or one that saw
// the change without sleeping, may have returned and freed it). A thread since
// parked on a new word at the same address at worst wakes for no reason.
CHANNELS_API void unpark_one(const void* word) noexcept;

// The loop every wait_while runs, on any atomic type Atom with a load:
// returns what an acquire load of `word` saw once it saw something other
// than `old`, calling `sleep()` each time it sees `old`. `sleep` is the system's
// compare-and-sleep (park): it sleeps only if the word still holds `old`, as
// one step against the wake-up, and may return for no reason. The loop's load
// is what orders the caller after the change it waited for; the sleep adds no
// order of its own. The model checker runs this same loop with its stand-in
// for the system's sleep.
template <class Atom, class Value, class Sleep>
Value wait_loop(const Atom& word, Value old, Sleep sleep) {
  for (;;) {
    const Value seen = word.load(std::memory_order_acquire);
    if (seen != old) {
      return seen;
    }
    sleep();
  }
}

// The loop every wait_while_until runs: as wait_loop, but `sleep()` sleeps
// for at most what is left until the deadline and returns true, or, once the
// deadline has passed, returns false without sleeping; the loop then
// returns `old`.
template <class Atom, class Value, class Sleep>
Value wait_loop_until(const Atom& word, Value old, Sleep sleep) {
  for (;;) {
    const Value seen = word.load(std::memory_order_acquire);
    if (seen != old || !sleep()) {
      return seen;
    }
  }
}

// Blocks the calling thread for as long as `word` holds `old`, and returns
// what an acquire load saw once it saw something else. Sees every change
// that the changing thread follows with wake_one on `word`. May wake for no
// reason inside; it then looks again and goes back to sleep.
inline std::uint32_t wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept {
  return wait_loop(word, old, [&word, old] { park(&word, old); });
}

// Blocks the calling thread for as long as `word` holds `old`, but not past
// `deadline`, a time point of any clock. Returns what an acquire load saw
// once it saw something other than `old`; or `old` once `deadline` has
// passed with the word unchanged. Neither a spurious wake-up nor a signal
// ends the wait early.
template <class Clock, class Duration>
std::uint32_t wait_while_until(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                               const std::chrono::time_point<Clock, Duration>& deadline) noexcept {
  // Each sleep is for what is left, rounded up to whole nanoseconds, and at
  // most a day, so that no clock's distant deadline overflows the count.
  static constexpr auto longest = std::chrono::hours{24};
  return wait_loop_until(word, old, [&word, old, &deadline] {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return false;
    }
    const std::int64_t nanoseconds = left >= longest
                                         ? std::chrono::nanoseconds(longest).count()
                                         : std::chrono::ceil<std::chrono::nanoseconds>(left).count();
    park_for(&word, old, nanoseconds);
    return true;
  });
}

// Wakes at least one thread blocked in wait_while on the word at `word`, by
// its address alone, which may no longer hold the word. "One" is the least it
// wakes: on Linux and Windows it wakes one, but the portable build (systems
// with no wait on an address) wakes every thread asleep in the word's bucket,
// on this word or another that shares it; each looks at its own word again
// and sleeps on if it has not changed. So a waiter never counts on being the
// only one woken.
inline void wake_one(const std::atomic<std::uint32_t>* word) noexcept { unpark_one(word); }

}  // namespace channels::detail
