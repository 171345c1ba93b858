// One bucket of the portable wait's table (park_portable.cpp): a lock and a
// condition variable that every sleeper on a word of the bucket shares. Its
// compare-and-sleep compares the word under the lock, and its wake-up
// notifies under the same lock, so a change the compare missed is followed
// by a notification that the sleep gets. A template, so that the model
// checker runs this code with its own lock and condition variable.
#pragma once

#include <atomic>
#include <mutex>

namespace channels::detail {

// Lock and Changed are std::mutex and std::condition_variable, or a model
// checker's stand-ins with the same members.
template <class Lock, class Changed>
struct basic_bucket {
  // Sleeps if `word` holds `old`, the look and the sleep one step against
  // unpark_all; returns once notified, or for no reason. The look is relaxed:
  // the lock orders it after any change whose wake-up came before it, and
  // the caller's own load orders what follows (wait_loop, park.h).
  template <class Word, class Value>
  void park(const Word& word, Value old) {
    std::unique_lock held(lock);
    if (word.load(std::memory_order_relaxed) == old) {
      changed.wait(held);
    }
  }

  // The same, sleeping for at most `timeout`.
  template <class Word, class Value, class Duration>
  void park_for(const Word& word, Value old, const Duration& timeout) {
    std::unique_lock held(lock);
    if (word.load(std::memory_order_relaxed) == old) {
      (void)changed.wait_for(held, timeout);
    }
  }

  // Wakes every sleeper of the bucket, under its lock: each looks at its own
  // word again. Never reads a word.
  void unpark_all() {
    const std::lock_guard held(lock);
    changed.notify_all();
  }

  Lock lock;
  Changed changed;  // notified, under lock, by unpark_all
};

}  // namespace channels::detail
