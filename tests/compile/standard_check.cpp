// Built as C++20, where it must compile, and as C++17, where the first error
// must say that the channel needs C++20 rather than trip over a C++20 word.
#include <channels/channel.h>

int main() {
  channels::channel<int> ch;
  (void)ch;
}
