// Formatted printing of whole lines to standard output.
//
// A format text takes two directives: "%s" for a text value, whose bytes are
// copied unchanged, and "%d" for a signed integer, written in decimal with no
// width, no fill and no regard to locale. Every other byte is copied as is; a
// '%' followed by anything else is an error.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/output.h"

namespace platform {

namespace detail {

template <class T>
concept text = std::convertible_to<const T&, std::string_view>;

template <class T>
concept integer = std::signed_integral<T> && !std::same_as<T, char>;

// The directive that formats an argument of type T, or 0 if none does.
template <class T>
consteval char directive() {
  if constexpr (text<T>) {
    return 's';
  } else if constexpr (integer<T>) {
    return 'd';
  } else {
    return 0;
  }
}

// Not constexpr: reaching a call while checking a format at compile time
// stops the build, with the reason in the argument shown in the diagnostic.
void format_error(const char* reason);

}  // namespace detail

// A format text whose directives have been checked at compile time against
// the types of the arguments that go with it: one directive per argument, in
// order, "%s" for a text value and "%d" for a signed integer.
template <class... Args>
class format_string {
 public:
  // Implicit, so that a string literal can be passed where a format is expected.
  consteval format_string(const char* text) : text_(text) {  // NOLINT(google-explicit-constructor)
    constexpr std::array<char, sizeof...(Args)> expected = {detail::directive<Args>()...};
    std::size_t used = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%') {
        continue;
      }
      if (used == expected.size()) {
        detail::format_error("more directives than arguments");
      }
      if (i + 1 == text_.size() || text_[i + 1] != expected.at(used)) {
        detail::format_error("directive does not match its argument's type");
      }
      ++used;
      ++i;
    }
    if (used != expected.size()) {
      detail::format_error("more arguments than directives");
    }
  }

  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Appends to `line` the text that `fmt` describes, with each directive
// replaced by its argument.
template <class... Args>
void format_to(std::pmr::string& line, format_string<std::type_identity_t<Args>...> fmt,
               const Args&... args) {
  std::string_view rest = fmt.text();
  [[maybe_unused]] const auto fill = [&](const auto& arg) {  // unused with no arguments
    const std::size_t at = rest.find('%');
    line.append(rest.substr(0, at));
    rest.remove_prefix(at + 2);
    if constexpr (detail::text<std::remove_cvref_t<decltype(arg)>>) {
      line.append(static_cast<std::string_view>(arg));
    } else {
      std::array<char, 20> digits{};  // as many as the longest, "-9223372036854775808"
      const auto [end, error] = std::to_chars(digits.begin(), digits.end(), std::int64_t{arg});
      line.append(std::string_view(digits.begin(), end));
    }
  };
  (fill(args), ...);
  line.append(rest);
}

namespace detail {

// Formats a whole line and hands it to `write` in one piece.
template <class... Args>
std::error_code print_line(std::error_code (*write)(std::string_view),
                           format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  // A line that fits here is built on the stack; only a longer one takes
  // heap memory. A thread's first heap allocation is costly (the allocator
  // sets up an arena for it), and the agent would otherwise pay it.
  std::array<std::byte, 256> stack{};
  std::pmr::monotonic_buffer_resource arena(stack.data(), stack.size());
  std::pmr::string line(&arena);
  format_to(line, fmt, args...);
  return write(line);
}

}  // namespace detail

// Formats a whole line and writes it to standard output in one write, so that
// lines printed by different threads never mix. Returns the write's error, if
// any; the line is never held back in a buffer.
template <class... Args>
std::error_code print(format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  return detail::print_line(write_stdout, fmt, args...);
}

// The same as print, to standard error.
template <class... Args>
std::error_code print_error(format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  return detail::print_line(write_stderr, fmt, args...);
}

}  // namespace platform
