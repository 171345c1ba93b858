#include "platform/output.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

#ifndef _WIN32

// Makes standard output a pipe that is full and never read, so a write to it
// blocks for ever. What the C library holds for standard output is flushed
// first, or its flush at exit would block too.
void stdout_to_a_full_pipe() {
  ASSERT_EQ(std::fflush(stdout), 0);
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe(ends.data()), 0);
  ASSERT_GE(dup2(ends[1], STDOUT_FILENO), 0);
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  ASSERT_EQ(fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, '#');
  while (write(STDOUT_FILENO, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(fcntl(STDOUT_FILENO, F_SETFL, flags), 0);
}

// A line that can never finish holds the process end for its bound of a
// second, and no longer.
TEST(OutputDeathTest, EndWaitsBoundedForALineThatCannotFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        stdout_to_a_full_pipe();
        std::thread([] { (void)platform::write_stdout("a line that cannot finish\r\n"); }).detach();
        std::this_thread::sleep_for(100ms);  // long enough for the line to begin
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): ending mid-line is what is tested
      },
      testing::ExitedWithCode(0), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s) << "the end did not wait for the line in progress";
  EXPECT_LT(took, 10s) << "the end waited past its bound";
}

#endif

}  // namespace
