// Starting a test's threads and waiting for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#endif

namespace testing_support {

// Waits for every thread of `threads` that was started to return.
inline void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

// Runs `body(k)` for k from 0 to `count` - 1, each on a thread of its own,
// and returns once all of them have returned.
template <class Body>
void on_threads(int count, const Body& body) {
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    running.emplace_back(body, k);
  }
  join_all(running);
}

#ifdef __linux__
// Runs the calling thread on `cpu` only; returns whether it could.
inline bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Times the calling thread has been switched out while it could have run on
// (a yield that let another thread run counts as one).
inline std::int64_t involuntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;  // NOLINT(cppcoreguidelines-pro-type-union-access): glibc's own layout
}

// While it lives, a thread spins on one CPU (`shared()`), for a test to pin a
// thread of its own beside it, and the calling thread runs on another CPU
// only. If that cannot be set up, `why_not()` says why, for the test to skip
// with: fewer than two CPUs, affinity refused, or an emulator, whose threads
// are scheduled with its own work in between, so that their switches say
// nothing of the code under test.
class busy_cpu {
 public:
  busy_cpu() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread changes the environment
    if (const char* emulated = std::getenv("UNIT_EMULATED");
        emulated != nullptr && emulated == std::string("1")) {
      why_not_ = "an emulator's threads are scheduled with its own work in between";
      return;
    }
    CPU_ZERO(&allowed_);
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0 || CPU_COUNT(&allowed_) < 2) {
      why_not_ = "needs two CPUs to run on, one shared with a busy thread, one for the test itself";
      return;
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpus.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed_)) {
        cpus.push_back(cpu);
      }
    }
    shared_ = cpus[0];
    if (!pin_to(cpus[1])) {
      why_not_ = "cannot set a thread's CPU affinity here";
      return;
    }
    std::atomic<int> pinned{-1};
    spinner_ = std::thread([this, &pinned] {
      pinned = pin_to(shared_) ? 1 : 0;
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    while (pinned == -1) {
      std::this_thread::yield();
    }
    if (pinned == 0) {
      why_not_ = "cannot set a thread's CPU affinity here";
    }
  }

  busy_cpu(const busy_cpu&) = delete;
  busy_cpu& operator=(const busy_cpu&) = delete;

  ~busy_cpu() {
    stop_ = true;
    if (spinner_.joinable()) {
      spinner_.join();
      sched_setaffinity(0, sizeof allowed_, &allowed_);
    }
  }

  // Empty if the busy thread spins on shared() and the caller runs elsewhere.
  [[nodiscard]] const std::string& why_not() const { return why_not_; }
  [[nodiscard]] int shared() const { return shared_; }

 private:
  cpu_set_t allowed_{};
  int shared_ = 0;
  std::string why_not_;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};
#endif

}  // namespace testing_support
