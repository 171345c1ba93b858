#include "platform/print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

// The line that `fmt` and `args` make.
template <class... Args>
std::string format(platform::format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  std::pmr::string line;
  platform::format_to(line, fmt, args...);
  return std::string(line);
}

TEST(Format, FillsDirectivesAndKeepsEveryOtherByte) {
  const std::string longer(300, 'x');
  const std::int64_t count = 3;
  struct line {
    std::string got;
    std::string want;
  };
  const std::vector<line> cases = {
      {format("agent received \"%s\", total=%d messages\r\n", std::string_view("fox"), count),
       "agent received \"fox\", total=3 messages\r\n"},
      {format("agent ...\r\n"), "agent ...\r\n"},
      {format("[%s]", ""), "[]"},
      {format("[%s]", longer), "[" + longer + "]"},
      {format("[%s]", "100%d \"raw\"\r\n"), "[100%d \"raw\"\r\n]"},
      {format("%d", 0), "0"},
      {format("%d", 9), "9"},
      {format("%d", 10), "10"},
      {format("%d", -42), "-42"},
      {format("%d", std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {format("%s%d%s", "a", 1, "b"), "a1b"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

}  // namespace
