// Built once per CHECK value. Check 0 must compile; every other check hands
// print a format that does not match its arguments and must be rejected at
// compile time.
#include <string_view>

#include "platform/print.h"

int main() {
  const std::string_view word = "fox";
#if CHECK == 0
  (void)platform::print("%s=%d", word, 1);
#elif CHECK == 1
  (void)platform::print("%s=%d", word);  // a directive without an argument
#elif CHECK == 2
  (void)platform::print("%s", word, 1);  // an argument without a directive
#elif CHECK == 3
  (void)platform::print("%d", word);  // text for an integer
#elif CHECK == 4
  (void)platform::print("%s", 1);  // an integer for text
#elif CHECK == 5
  (void)platform::print("100%");  // a stray percent sign
#endif
}
