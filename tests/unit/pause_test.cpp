#include "runtime/pause.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;

TEST(Pause, LastsAtLeastItsDuration) {
  for (const std::chrono::nanoseconds duration :
       {std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(100ms)}) {
    const auto start = std::chrono::steady_clock::now();
    runtime::pause(duration);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, duration);
    EXPECT_LT(took, duration + 2s) << "far longer than asked";
  }
}

#ifdef __linux__
// Signals the handler has run for.
std::atomic<int> handled_count{0};
void on_signal(int /*signal*/) { handled_count.fetch_add(1, std::memory_order_relaxed); }
#endif

// A stream of signals that the pausing thread handles, each interrupting its
// sleep (no SA_RESTART), as fast as they can be sent. A pause that went back
// to sleep for what remained would add the timer's slack at every signal:
// 100 ms became 156 ms at one signal per 50 us. The pausing thread unblocks
// the signal for itself, whatever mask the test inherited, and the handler
// must have run while it paused: a blocked signal would interrupt nothing.
TEST(Pause, HandledSignalsDoNotLengthenIt) {
#ifdef __linux__
  struct sigaction handled {};
  handled.sa_handler = on_signal;
  sigemptyset(&handled.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &handled, &before), 0);

  constexpr auto duration = 100ms;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration took{};
  const testing_support::watchdog dog("a pause of 100 ms beside a second of signals");
  std::atomic<bool> unblocked{false};
  int handled_in_pause = 0;
  std::thread pausing([&] {
    sigset_t usr1{};
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr) != 0) {
      done = true;
      return;
    }
    unblocked = true;
    const int before_pause = handled_count.load();
    const auto start = std::chrono::steady_clock::now();
    runtime::pause(duration);
    took = std::chrono::steady_clock::now() - start;
    handled_in_pause = handled_count.load() - before_pause;
    done = true;
  });
  // Signals stop after a second, so that a pause they would stretch without
  // end (a relative sleep restarted more often than its timer's slack allows
  // it to progress) ends, and fails on its length.
  const auto stop = std::chrono::steady_clock::now() + 1s;
  int sent = 0;
  while (!done && std::chrono::steady_clock::now() < stop) {
    // The thread is not joined until after this loop, so its handle stays valid.
    if (pthread_kill(pausing.native_handle(), SIGUSR1) == 0) {
      ++sent;
    }
    const auto next = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < next) {
    }
  }
  pausing.join();
  ASSERT_EQ(sigaction(SIGUSR1, &before, nullptr), 0);
  ASSERT_TRUE(unblocked) << "the pausing thread could not unblock SIGUSR1";
  ASSERT_GT(handled_in_pause, 0) << "no signal was handled during the pause, " << sent << " sent";
  EXPECT_GE(took, duration);
  EXPECT_LT(took, duration + 25ms) << sent << " signals";
#else
  GTEST_SKIP() << "sends POSIX signals to the pausing thread";
#endif
}

}  // namespace
