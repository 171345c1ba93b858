// Formatted printing of whole lines to standard output.
//
// A format text takes two directives: "%s" for a text value, whose bytes are
// copied unchanged, and "%d" for a signed integer, written in decimal with no
// width, no fill and no regard to locale. Every other byte is copied as is; a
// '%' followed by anything else is an error.
//
// A text value is anything that converts to std::string_view but a pointer:
// a string literal or other character array (up to its first NUL, never past
// its end), a std::string_view or a std::string. A character pointer, which
// may be null, is refused at compile time; so is a character type for "%d",
// which would print a character's code (signed char, which is std::int8_t,
// counts as an integer, as it does for std::format).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "runtime/output.h"

namespace runtime {

namespace detail {

template <class T>
concept text =
    std::convertible_to<const T&, std::string_view> && !std::is_pointer_v<T> && !std::is_null_pointer_v<T>;

template <class T>
concept character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
concept integer = std::signed_integral<T> && !character<T>;

// The bytes of a text value.
template <text T>
std::string_view bytes_of(const T& value) {
  if constexpr (std::is_array_v<T>) {
    const std::string_view whole(std::data(value), std::size(value));
    return whole.substr(0, whole.find('\0'));
  } else {
    return static_cast<std::string_view>(value);
  }
}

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
  // Implicit, so that a string literal can be passed where a format is
  // expected. The whole literal is the format: one with a NUL inside, which
  // would cut the line short there, is refused.
  template <std::size_t N>
  // NOLINTNEXTLINE(google-explicit-constructor,modernize-avoid-c-arrays)
  consteval format_string(const char (&text)[N]) : text_(text, N - 1) {
    if (text_.find('\0') != std::string_view::npos || text[N - 1] != '\0') {
      detail::format_error("a NUL inside the format");
    }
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

// Appends to `line` (anything with an append taking a std::string_view, such
// as std::string) the text that `fmt` describes, with each directive
// replaced by its argument.
template <class Line, class... Args>
void format_to(Line& line, format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  std::string_view rest = fmt.text();
  [[maybe_unused]] const auto fill = [&](const auto& arg) {  // unused with no arguments
    const std::size_t at = rest.find('%');
    line.append(rest.substr(0, at));
    rest.remove_prefix(at + 2);
    if constexpr (detail::text<std::remove_cvref_t<decltype(arg)>>) {
      line.append(detail::bytes_of(arg));
    } else {
      std::array<char, 20> digits{};  // as many as the longest, "-9223372036854775808"
      const auto [end, error] =
          std::to_chars(digits.data(), digits.data() + digits.size(), std::int64_t{arg});
      line.append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
  };
  (fill(args), ...);
  line.append(rest);
}

namespace detail {

// A line being formatted: on the stack while it fits in `inline_size` bytes,
// on the heap from the first byte that does not. A thread's first heap
// allocation is costly (the allocator sets up an arena for it), and a thread
// that only prints short lines would otherwise pay it for nothing.
class line_buffer {
 public:
  static constexpr std::size_t inline_size = 256;

  void append(std::string_view bytes) {
    if (!spilled_ && bytes.size() <= inline_size - used_) {
      std::char_traits<char>::copy(inline_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_.data(), used_);
      spilled_ = true;
    }
    heap_.append(bytes);
  }

  [[nodiscard]] std::string_view view() const {
    return spilled_ ? std::string_view{heap_} : std::string_view(inline_.data(), used_);
  }

 private:
  std::array<char, inline_size> inline_{};
  std::size_t used_ = 0;  // bytes of inline_ in use
  bool spilled_ = false;  // the line is in heap_ from now on
  std::string heap_;
};

// Formats a whole line and hands it to `write` in one piece.
template <class... Args>
std::error_code print_line(std::error_code (*write)(std::string_view),
                           format_string<std::type_identity_t<Args>...> fmt, const Args&... args) {
  line_buffer line;
  format_to(line, fmt, args...);
  return write(line.view());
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

}  // namespace runtime
