// What a channel operation came to, and the value it leaves in the caller's
// hands.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace channels {

// How a send or a receive ended.
enum class status : std::uint8_t {
  ok,         // the value passed from the sender to the receiver
  closed,     // the channel was closed, before or while the call waited; nothing passed
  not_ready,  // a try_ call found no counterpart waiting; nothing passed
  timeout,    // the deadline of a _for or _until call passed first; nothing passed
};

// The outcome of a send or a receive: its status and the value, if any, that
// the call leaves with its caller. A receive that passed carries the value
// received; a send that did not pass hands its own value back, moved and
// never copied, so no value is ever dropped unseen. It must not be ignored:
// a send's value back would be destroyed unseen.
template <class T>
class [[nodiscard]] result {
 public:
  // Nothing in hand: a send that passed, or a receive that did not.
  explicit result(status how) noexcept : status_(how) {}
  // `value` in hand: a receive that passed, or a send that did not.
  result(status how, T&& value) noexcept : status_(how), value_(std::move(value)) {}

  // How the call ended.
  [[nodiscard]] status state() const noexcept { return status_; }

  // Whether the value passed.
  [[nodiscard]] bool ok() const noexcept { return status_ == status::ok; }
  explicit operator bool() const noexcept { return ok(); }

  // Whether a value is in hand: after a receive that passed, or a send that
  // did not.
  [[nodiscard]] bool has_value() const noexcept { return value_.has_value(); }

  // The value in hand; there must be one (has_value()).
  [[nodiscard]] T& operator*() & noexcept { return *value_; }
  [[nodiscard]] const T& operator*() const& noexcept { return *value_; }
  [[nodiscard]] T&& operator*() && noexcept { return std::move(*value_); }
  [[nodiscard]] T* operator->() noexcept { return &*value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &*value_; }

 private:
  status status_;
  std::optional<T> value_;
};

}  // namespace channels
