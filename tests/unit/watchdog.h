// A guard for a test whose fault would show as a hang.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// While it lives, watches the test that made it: if the test's work has not
// advanced for `limit` (20 s by default) of the watcher's own running, says
// on standard error what is stuck (`what`) and ends the test program with a
// failure at once, instead of leaving ctest to time it out with no word of
// why. Work advances each time a test thread calls advanced(); a test that
// never calls it is stuck once it has run for `limit`. So a test that goes on
// advancing is never ended, however slowly a busy machine runs it; and a
// process stopped as a whole (SIGSTOP, a debugger, a paused virtual machine)
// is not stuck for the time it stood still, however long that was. Its own
// wait uses the standard library's mutex and condition variable, none of the
// code under test.
class watchdog {
 public:
  explicit watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(20))
      : what_(std::move(what)), watcher_([this, limit] { watch(limit); }) {}
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;
  watchdog(watchdog&&) = delete;
  watchdog& operator=(watchdog&&) = delete;

  ~watchdog() {
    {
      const std::lock_guard held(lock_);
      done_ = true;
    }
    finished_.notify_one();
    watcher_.join();
  }

  // Says that the test's work has advanced. Cheap enough to call at every
  // step of a loop from any thread.
  void advanced() const noexcept { steps_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Looks at the count of steps once a second, and counts the looks that
  // found no change: time is measured in the watcher's own turns, not read
  // off a clock, so a look that comes late (a busy machine, or a process
  // stopped between two looks) counts as one second, never as the time that
  // passed meanwhile.
  void watch(std::chrono::seconds limit) {
    std::unique_lock held(lock_);
    std::uint64_t seen = steps_.load(std::memory_order_relaxed);
    std::chrono::seconds still{0};
    while (!finished_.wait_for(held, std::chrono::seconds(1), [this] { return done_; })) {
      const std::uint64_t now = steps_.load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        still = std::chrono::seconds(0);
      } else if (++still >= limit) {
        (void)std::fprintf(stderr, "watchdog: no progress for %lld s: %s\n",
                           static_cast<long long>(still.count()), what_.c_str());
        (void)std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
      }
    }
  }

  std::string what_;
  mutable std::atomic<std::uint64_t> steps_{0};
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;  // guarded by lock_
  std::thread watcher_;
};

}  // namespace testing_support
