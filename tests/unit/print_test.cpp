#include "platform/print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

// Heap allocations made so far by the calling thread (operator new below).
thread_local std::size_t allocations = 0;

}  // namespace

// Counts the calling thread's allocations, so a test can tell whether a line
// was built on the heap.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* const p = std::malloc(size == 0 ? 1 : size)) {  // NOLINT(cppcoreguidelines-no-malloc)
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}

namespace {

// The line that `fmt` and `args` make.
template <class... Args>
std::string format(platform::format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  std::string line;
  platform::format_to(line, fmt, args...);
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

// What print_line hands to its write, and the calling thread's allocations
// while it formatted.
std::string written;
std::error_code keep(std::string_view line) {
  written = line;
  return {};
}

// A line that fits is built with no heap allocation; a longer one still goes
// out whole, in one write.
TEST(Print, ShortLineOnTheStackLongLineWhole) {
  const std::string longer(1000, 'x');
  written.reserve(2000);
  struct line_case {
    std::string_view text;
    bool fits;
  };
  for (const auto& [text, fits] : {line_case{"fox", true}, line_case{longer, false}}) {
    const std::size_t before = allocations;
    (void)platform::detail::print_line(keep, "agent received \"%s\", total=%d messages\r\n", text,
                                       std::int64_t{9});
    const std::size_t made = allocations - before;
    EXPECT_EQ(written, "agent received \"" + std::string(text) + "\", total=9 messages\r\n");
    if (fits) {
      EXPECT_EQ(made, 0U) << "a line that fits was built on the heap";
    }
  }
}

}  // namespace
