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
// advanced for `limit` (20 s by default), says on standard error what is
// stuck (`what`) and ends the test program with a failure at once, instead of
// leaving ctest to time it out with no word of why. Work advances each time a
// test thread calls advanced(); a test that never calls it is stuck once it
// has run for `limit`. So a test that goes on advancing is never ended,
// however slowly a busy machine runs it. Its own wait uses the standard
// library's mutex and condition variable, none of the code under test.
class watchdog {
 public:
  using clock = std::chrono::steady_clock;

  explicit watchdog(std::string what, clock::duration limit = std::chrono::seconds(20))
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
  // Looks at the count of steps once a second, so that a stop is seen within
  // a second of lasting `limit`; a watcher held up by a busy machine only
  // sees later, and measures the stop from the last change it saw.
  void watch(clock::duration limit) {
    std::unique_lock held(lock_);
    std::uint64_t seen = steps_.load(std::memory_order_relaxed);
    auto since = clock::now();
    while (!finished_.wait_for(held, std::chrono::seconds(1), [this] { return done_; })) {
      const std::uint64_t now = steps_.load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        since = clock::now();
      } else if (clock::now() - since >= limit) {
        const auto stuck = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - since);
        (void)std::fprintf(stderr, "watchdog: no progress for %lld s: %s\n",
                           static_cast<long long>(stuck.count()), what_.c_str());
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
