// The line a print builds is on the stack while it fits. This binary
// replaces the global operator new and delete to count allocations, so it
// holds only this test: in the main unit test binary the replacement would
// turn off AddressSanitizer's checks of new and delete for every test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/print.h"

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
// GCC, inlining these into a caller of the standard library's allocator,
// takes the pointer for one from the standard operator new and warns that
// free does not match it; it matches the malloc above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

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
    (void)runtime::detail::print_line(keep, "agent received \"%s\", total=%d messages\r\n", text,
                                      std::int64_t{9});
    const std::size_t made = allocations - before;
    EXPECT_EQ(written, "agent received \"" + std::string(text) + "\", total=9 messages\r\n");
    if (fits) {
      EXPECT_EQ(made, 0U) << "a line that fits was built on the heap";
    }
  }
}

}  // namespace
