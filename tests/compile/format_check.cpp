// Built once per CHECK value. Check 0 must compile; every other check hands
// print a format that does not match its arguments, or an argument that no
// directive takes, and must be rejected at compile time.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/print.h"

int main() {
  const std::string_view word = "fox";
  [[maybe_unused]] const char* const pointer = "fox";
#if CHECK == 0
  (void)runtime::print("%s=%d %s %s %d", word, 1, "literal", std::string("owned"), std::int8_t{8});
#elif CHECK == 1
  (void)runtime::print("%s=%d", word);  // a directive without an argument
#elif CHECK == 2
  (void)runtime::print("%s", word, 1);  // an argument without a directive
#elif CHECK == 3
  (void)runtime::print("%d", word);  // text for an integer
#elif CHECK == 4
  (void)runtime::print("%s", 1);  // an integer for text
#elif CHECK == 5
  (void)runtime::print("100%");  // a stray percent sign
#elif CHECK == 6
  (void)runtime::print("%s", pointer);  // a pointer, which may be null, for text
#elif CHECK == 7
  (void)runtime::print("%s", nullptr);  // null for text
#elif CHECK == 8
  (void)runtime::print("%d", L'A');  // a wide character for an integer
#elif CHECK == 9
  (void)runtime::print("%d", 'A');  // a character for an integer
#elif CHECK == 10
  (void)runtime::print("%s\0%d\r\n", word, 1);  // a NUL, which would end the line early
#endif
}
