// The watchdog that ends a stuck test: it must end one whose work has stopped
// while it runs, and must not end one that was only stopped as a whole.
#include "unit/watchdog.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A test stuck while it runs is ended within about its limit, naming what is stuck.
TEST(WatchdogDeathTest, EndsATestWhoseWorkStopped) {
  EXPECT_EXIT(
      {
        const testing_support::watchdog dog("a wait that never ends", 2s);
        for (;;) {
          std::this_thread::sleep_for(1s);
        }
      },
      testing::ExitedWithCode(EXIT_FAILURE), "watchdog: no progress for 2 s: a wait that never ends");
}

// A test process stopped as a whole for longer than the limit (SIGSTOP, as a
// debugger or a paused virtual machine stops it) and then continued is not
// stuck. The watcher has looked once before the stop; the work goes on a
// while after the process runs again, and the watcher, which runs again
// too, must not count the stop against it.
TEST(Watchdog, ToleratesAProcessStoppedAsAWhole) {
#ifdef __linux__
  constexpr auto limit = 5s;
  constexpr auto stopped_for = 8s;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      const testing_support::watchdog dog("a test stopped as a whole", limit);
      std::this_thread::sleep_for(1500ms);
      (void)raise(SIGSTOP);
      std::this_thread::sleep_for(1s);
      dog.advanced();
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the child did not stop, status " << status;
  std::this_thread::sleep_for(stopped_for);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#else
  GTEST_SKIP() << "stops a child process with SIGSTOP";
#endif
}

}  // namespace
