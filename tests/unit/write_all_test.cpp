#include "runtime/write_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view line = "agent received \"quick\", total=2 messages\r\n";

// A stand-in for the system's write: each call does the next step of its
// script, then, once the script is done, takes three bytes a call.
struct output {
  struct step {
    std::size_t most;  // bytes it takes at most, if it does not fail
    std::errc error;   // or the error it fails with
  };

  std::vector<step> script;
  std::size_t next = 0;
  std::string taken;  // every byte taken, in order
  int waits = 0;      // calls of the wait for a full output

  runtime::written put(std::string_view rest) {
    const step now = next < script.size() ? script.at(next++) : step{3, std::errc{}};
    if (now.error != std::errc{}) {
      return {0, std::make_error_code(now.error)};
    }
    const std::size_t n = std::min(now.most, rest.size());
    taken.append(rest.substr(0, n));
    return {n, {}};
  }
};

// The whole line arrives, once and in order, however the output takes it
// in pieces, is interrupted or fills up; the first other error stops the
// write, with what was taken before it and nothing after.
TEST(WriteAll, KeepsTheWholeLineThroughShortWrites) {
  using step = output::step;
  const std::errc none{};
  struct test_case {
    const char* name;
    std::vector<step> script;
    std::errc error;  // the write's result
    std::size_t bytes_taken;
    int waits;
  };
  const std::vector<test_case> cases = {
      {"whole at once", {{1000, none}}, none, line.size(), 0},
      {"three bytes a call", {}, none, line.size(), 0},
      {"one byte, then the rest", {{1, none}, {1000, none}}, none, line.size(), 0},
      {"interrupted between pieces",
       {{5, none}, {0, std::errc::interrupted}, {0, std::errc::interrupted}},
       none,
       line.size(),
       0},
      {"full, by taking nothing and by would-block",
       {{4, none}, {0, none}, {0, std::errc::resource_unavailable_try_again}, {2, none}, {0, none}},
       none,
       line.size(),
       3},
      {"fails at once", {{0, std::errc::broken_pipe}}, std::errc::broken_pipe, 0, 0},
      {"fails midway",
       {{6, none}, {0, std::errc::interrupted}, {0, std::errc::no_space_on_device}},
       std::errc::no_space_on_device,
       6,
       0},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    output out;
    out.script = c.script;
    const std::error_code error = runtime::write_all(
        line, [&](std::string_view rest) { return out.put(rest); }, [&] { ++out.waits; });
    if (c.error == none) {
      EXPECT_FALSE(error) << error.message();
    } else {
      EXPECT_EQ(error, std::make_error_code(c.error)) << error.message();
    }
    EXPECT_EQ(out.taken, line.substr(0, c.bytes_taken));
    EXPECT_EQ(out.waits, c.waits);
    if (c.error != none) {
      EXPECT_EQ(out.next, out.script.size()) << "written on after the error";
    }
  }
}

}  // namespace
