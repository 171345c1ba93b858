// Sleeping until another thread changes a word in memory: how a thread
// parked on a lock or a channel waits, using no CPU.
//
// Each system's wait compares the word and goes to sleep as one step against
// wake_one: the Linux futex and Windows' WaitOnAddress compare it under the
// system's own lock on the address, the portable form under a lock of its
// own. So a change followed by wake_one is never missed, whatever the
// change's memory order, and waking needs nothing of the word but its address.
#pragma once

#include <atomic>
#include <cstdint>

namespace channels {

// The loop every wait_while runs, on any atomic type Atom with a load:
// returns once an acquire load of `word` sees something other than `old`,
// calling `sleep()` each time it sees `old`. `sleep` is the system's
// compare-and-sleep: it sleeps only if the word still holds `old`, as one
// step against wake_one, and may return for no reason. The loop's load is
// what orders the caller after the change it waited for; the sleep adds no
// order of its own. The model checker runs this same loop with its stand-in
// for the system's sleep.
template <class Atom, class Value, class Sleep>
void wait_loop(const Atom& word, Value old, Sleep sleep) {
  while (word.load(std::memory_order_acquire) == old) {
    sleep();
  }
}

// Blocks the calling thread for as long as `word` holds `old`, and returns
// once an acquire load has seen it hold something else. Sees every change
// that the changing thread follows with wake_one on `word`. May wake for no
// reason inside; it then looks again and goes back to sleep.
void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept;

// Wakes at least one thread blocked in wait_while on the word at `word`, if
// there is one (the futex and WaitOnAddress wake one; the portable form wakes
// every thread sleeping in the word's bucket, and each looks at its own word
// again and sleeps on if nothing changed). Uses the address only, never the word: the object there may
// already be destroyed (the thread it woke, or one that saw the change without sleeping, may have returned
// and freed it). A thread since sleeping on a new word at the same address at worst wakes for no reason.
void wake_one(const std::atomic<std::uint32_t>* word) noexcept;

}  // namespace channels
