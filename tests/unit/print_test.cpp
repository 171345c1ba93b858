#include "platform/print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Format, FillsDirectivesAndKeepsEveryOtherByte) {
  const std::string longer(300, 'x');
  const std::int64_t count = 3;
  struct line {
    std::string got;
    std::string want;
  };
  const std::vector<line> cases = {
      {platform::format("agent received \"%s\", total=%d messages\r\n", std::string_view("fox"), count),
       "agent received \"fox\", total=3 messages\r\n"},
      {platform::format("agent ...\r\n"), "agent ...\r\n"},
      {platform::format("[%s]", ""), "[]"},
      {platform::format("[%s]", longer), "[" + longer + "]"},
      {platform::format("[%s]", "100%d \"raw\"\r\n"), "[100%d \"raw\"\r\n]"},
      {platform::format("%d", 0), "0"},
      {platform::format("%d", 9), "9"},
      {platform::format("%d", 10), "10"},
      {platform::format("%d", -42), "-42"},
      {platform::format("%d", std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {platform::format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {platform::format("%s%d%s", "a", 1, "b"), "a1b"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

}  // namespace
