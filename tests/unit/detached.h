// A coroutine type of the simplest kind, as a user's own might be: it starts
// at once, names no executor, and frees itself at its end.
#pragma once

#include <coroutine>
#include <exception>

namespace testing_support {

struct detached {
  // Members, not static: the compiler calls them on the promise, and
  // clang-tidy takes a static one reached so for a mistake.
  // NOLINTBEGIN(readability-convert-member-functions-to-static,modernize-use-nodiscard)
  struct promise_type {
    detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
  };
  // NOLINTEND(readability-convert-member-functions-to-static,modernize-use-nodiscard)
};

}  // namespace testing_support
