// What every C++ peer of the benchmark (peer.cpp, asio/peer.cpp) does alike:
// read its counts from the command line, and turn a run's time and what its
// receivers took into the figure it prints.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace peers {

// Reads a positive number, the whole of `text`, into `out`; false if it is
// not one.
inline bool number(std::string_view text, std::uint32_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size() && out > 0;
}

// The nanoseconds per hand-off of a run that took `took`, over `handoffs`;
// or a negative number if what the receivers took (`sums`) does not add up
// to what the senders sent (1 to their share each).
inline double per_handoff(std::chrono::duration<double, std::nano> took,
                          const std::vector<std::uint64_t>& sums, std::uint32_t senders,
                          std::uint32_t handoffs) {
  std::uint64_t sum = 0;
  for (const std::uint64_t s : sums) {
    sum += s;
  }
  const std::uint64_t n = handoffs / senders;
  if (sum != std::uint64_t{senders} * n * (n + 1) / 2) {
    return -1;
  }
  return took.count() / handoffs;
}

}  // namespace peers
