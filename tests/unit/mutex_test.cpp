// The lock (mutex.h) on its own.
#include <channels/mutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "unit/threads.h"
#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;

// Eight threads add to a plain counter under the lock, now and then giving
// their core away while they hold it: a lost update, or two holders seen at
// once, means the lock let a second thread in. (ThreadSanitizer also reports
// the counter's race.)
TEST(Mutex, OneHolderAtATime) {
  const testing_support::watchdog dog("eight threads taking turns on the lock");
  constexpr int threads = 8;
  constexpr int rounds = 20000;
  channels::detail::mutex lock;
  std::int64_t counter = 0;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  testing_support::on_threads(threads, [&](int) {
    for (int i = 0; i < rounds; ++i) {
      const std::lock_guard held(lock);
      if (holders.fetch_add(1, std::memory_order_relaxed) != 0) {
        overlaps.fetch_add(1, std::memory_order_relaxed);
      }
      const std::int64_t seen = counter;
      if (i % 512 == 0) {
        std::this_thread::yield();
      }
      counter = seen + 1;
      holders.fetch_sub(1, std::memory_order_relaxed);
      dog.advanced();
    }
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, std::int64_t{threads} * rounds);
}

// Each holder keeps the lock for longer than a contender's busy-wait, so the
// contenders go to sleep, several at once; every unlock that finds sleepers
// must leave one of them to be woken, however the lock changed hands since
// they went to sleep. A sleeper forgotten stays asleep for good.
TEST(Mutex, SleepersAreNeverForgotten) {
  const testing_support::watchdog dog("eight threads sleeping on a held lock");
  constexpr int threads = 8;
  constexpr int rounds = 50;
  channels::detail::mutex lock;
  testing_support::on_threads(threads, [&](int) {
    for (int i = 0; i < rounds; ++i) {
      const std::lock_guard held(lock);
      std::this_thread::sleep_for(200us);
      dog.advanced();
    }
  });
}

// The lock may be deleted by the last thread to hold it as soon as that
// thread has unlocked it, while the unlock of the holder before it (which
// woke it, or let it in) may still be returning. A touch of the lock by that
// unlock after its release shows under AddressSanitizer.
TEST(Mutex, LastHolderMayDeleteIt) {
  const testing_support::watchdog dog("a lock handed from one thread to the next and deleted");
  constexpr int rounds = 10000;
  // The two threads meet on the standard library's lock and condition
  // variable (std::atomic::wait can lose a wake-up in MinGW's libstdc++).
  std::mutex meet;
  std::condition_variable changed;
  channels::detail::mutex* handed = nullptr;  // guarded by meet
  int deleted = 0;                            // guarded by meet
  std::thread last([&] {
    for (int i = 0; i < rounds; ++i) {
      channels::detail::mutex* lock = nullptr;
      {
        std::unique_lock held(meet);
        changed.wait(held, [&] { return handed != nullptr; });
        lock = std::exchange(handed, nullptr);
      }
      lock->lock();
      lock->unlock();
      delete lock;
      {
        const std::lock_guard held(meet);
        deleted = i + 1;
      }
      changed.notify_all();
    }
  });
  for (int i = 0; i < rounds; ++i) {
    auto* const lock = new channels::detail::mutex;
    lock->lock();
    {
      const std::lock_guard held(meet);
      handed = lock;
    }
    changed.notify_all();
    // Held a little longer every other round, so that the other thread is
    // waiting on the lock by the unlock about as often as not.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 2 == 0 ? 20 : 0);
    while (std::chrono::steady_clock::now() < until) {
    }
    lock->unlock();
    std::unique_lock held(meet);
    changed.wait(held, [&] { return deleted == i + 1; });
    dog.advanced();
  }
  last.join();
}

}  // namespace
