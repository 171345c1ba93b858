// A mutual-exclusion lock that is built at compile time and never needs
// destroying, so it can sit in a constinit object that threads keep using
// while the process exits.
#pragma once

#include <atomic>
#include <cstdint>

#include <channels/park.h>
#include <channels/spin.h>
#include <channels/thread_safety.h>

namespace channels::detail {

// A non-recursive lock meeting the Lockable requirements, so std::lock_guard
// and std::unique_lock work with it. It is constant-initialized and trivially
// destructible. A thread that finds it held spins briefly, then sleeps until
// the holder releases it; an uncontended lock and unlock make no system call.
//
// The lock may be destroyed as soon as the thread that last held it has
// unlocked it and no thread will lock it again, even while an earlier
// holder's unlock is still returning: an unlock touches the lock for the last
// time when it releases it, and wakes a sleeper by its address alone.
//
// Atom is the atomic type it is built on: std::atomic, or a model checker's
// stand-in. Three hooks go with it: wait_while and wake_one, which ordinary
// lookup finds in namespace channels::detail for std::atomic (park.h) and
// argument-dependent lookup finds beside a checker's type, and
// spin_budget<Atom> (spin.h), which a checker specializes.
template <template <class> class Atom = std::atomic>
class CHANNELS_CAPABILITY("mutex") basic_mutex {
 public:
  constexpr basic_mutex() noexcept = default;
  basic_mutex(const basic_mutex&) = delete;
  basic_mutex& operator=(const basic_mutex&) = delete;

  // Blocks until the calling thread holds the lock.
  void lock() noexcept CHANNELS_ACQUIRE() CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
    if (!try_lock()) {
      lock_contended();
    }
  }

  // Takes the lock if it is free and returns true; never blocks.
  bool try_lock() noexcept CHANNELS_TRY_ACQUIRE(true) CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
    std::uint32_t expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, on_lock, std::memory_order_relaxed);
  }

  // Releases the lock, waking one sleeping contender if there is one.
  void unlock() noexcept CHANNELS_RELEASE() CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
    // Taken first: once released, the lock may be gone.
    Atom<std::uint32_t>* const word = &state_;
    if (word->exchange(unlocked, on_unlock) == contended) {
      wake_one(word);
    }
  }

 private:
  static constexpr std::uint32_t unlocked = 0;
  static constexpr std::uint32_t locked = 1;     // held, nobody sleeping on it
  static constexpr std::uint32_t contended = 2;  // held, someone may be sleeping on it

  // Taking the lock acquires what the last holder released; that is all the
  // order the lock needs. The sleep and the wake-up need none: wait_while
  // compares the word and sleeps as one step against wake_one.
  static constexpr std::memory_order on_lock = std::memory_order_acquire;
  static constexpr std::memory_order on_unlock = std::memory_order_release;

  void lock_contended() noexcept CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
    // The poll is relaxed: only the compare-exchange that follows takes the lock.
    if (spin_until<Atom>(
            [this] { return state_.load(std::memory_order_relaxed) == unlocked && try_lock(); })) {
      return;
    }
    // Marking the lock contended before sleeping makes the holder's unlock
    // wake us; a thread that takes it so keeps it marked, as others may sleep.
    while (state_.exchange(contended, on_lock) != unlocked) {
      wait_while(state_, contended);
    }
  }

  Atom<std::uint32_t> state_{unlocked};
};

// The lock the program uses.
using mutex = basic_mutex<>;

}  // namespace channels::detail
