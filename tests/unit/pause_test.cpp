#include "platform/pause.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Pause, LastsAtLeastItsDuration) {
  for (const std::chrono::nanoseconds duration :
       {std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(100ms)}) {
    const auto start = std::chrono::steady_clock::now();
    platform::pause(duration);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, duration);
    EXPECT_LT(took, duration + 2s) << "far longer than asked";
  }
}

}  // namespace
