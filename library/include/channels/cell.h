// A plain value that one thread hands to another, with no lock held by both.
#pragma once

#include <utility>

namespace channels::detail {

// Holds a T reached only through access(), which counts as a write however
// it is used: the channel only ever fills a cell or moves out of it, and a
// move out changes the value too. Ordinary builds compile it to the bare
// value; a model checker substitutes a cell of its own, with the same
// interface and more, that records each access, so that an access not
// ordered after the last one by the program's synchronization is reported
// as a data race.
template <class T>
class cell {
 public:
  constexpr cell() = default;
  constexpr explicit cell(T value) : value_(std::move(value)) {}

  // The value, to fill or to move out of.
  [[nodiscard]] constexpr T& access() noexcept { return value_; }

 private:
  T value_{};
};

}  // namespace channels::detail
