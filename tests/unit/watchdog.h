// A guard for a test whose fault would show as a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// While it lives, watches the test that made it: if the test is still running
// `limit` after, says on standard error what is stuck (`what`) and ends the
// test program with a failure at once, instead of leaving ctest to time it
// out with no word of why. Its own wait uses the standard library's mutex
// and condition variable, none of the code under test.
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

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock held(lock_);
    if (!finished_.wait_for(held, limit, [this] { return done_; })) {
      (void)std::fprintf(stderr, "watchdog: still stuck after %lld s: %s\n",
                         static_cast<long long>(limit.count()), what_.c_str());
      (void)std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
  }

  std::string what_;
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;  // guarded by lock_
  std::thread watcher_;
};

}  // namespace testing_support
