/*
 * Checks the text that runtime::format_to produces for %s and %d by comparing a table of results
 * with the strings expected. Each row goes through the local format helper, which starts from an
 * empty string, so no row sees another's output.
 */
#include "runtime/print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

// The line that `fmt` and `args` make.
template <class... Args>
std::string format(runtime::format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  std::string line;
  // The types in Args come from args alone: type_identity_t keeps fmt out of deduction, so a plain
  // literal can convert to the matching format_string.
  runtime::format_to(line, fmt, args...);
  return line;
}

TEST(Format, FillsDirectivesAndKeepsEveryOtherByte) {
  const std::string longer(300, 'x');
  const std::int64_t count = 3;
  // NOLINTBEGIN(modernize-avoid-c-arrays): character arrays are what is tested
  const char with_nul[] = "ab\0cd";
  const char unterminated[3] = {'a', 'b', 'c'};
  // NOLINTEND(modernize-avoid-c-arrays)
  struct line {
    std::string got;
    std::string want;
  };
  // The explicit lengths 5 and 7 keep the bytes after an embedded NUL, where a plain literal would
  // end at "ab". The minimum int64_t has no positive counterpart in its type, so negating it
  // before taking digits would overflow.
  const std::vector<line> cases = {
      {format("agent received \"%s\", total=%d messages\r\n", std::string_view("fox"), count),
       "agent received \"fox\", total=3 messages\r\n"},
      {format("agent ...\r\n"), "agent ...\r\n"},
      {format("[%s]", ""), "[]"},
      {format("[%s]", longer), "[" + longer + "]"},
      {format("[%s]", "100%d \"raw\"\r\n"), "[100%d \"raw\"\r\n]"},
      {format("[%s]", std::string_view("ab\0cd", 5)), std::string("[ab\0cd]", 7)},
      {format("[%s]", with_nul), "[ab]"},
      {format("[%s]", unterminated), "[abc]"},  // read up to its end, never past it
      {format("%d", 0), "0"},
      {format("%d", 9), "9"},
      {format("%d", 10), "10"},
      {format("%d", -42), "-42"},
      {format("%d", std::int8_t{-8}), "-8"},
      {format("%d", std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {format("%s%d%s", "a", 1, "b"), "a1b"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

}  // namespace
