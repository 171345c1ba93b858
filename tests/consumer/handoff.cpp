// A program of another project that uses the channel: one thread hands a
// thousand owned strings to another, each received once, in order, intact.
#include <channels/channel.h>
#include <channels/version.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

int main() {
  constexpr int count = 1000;
  channels::channel<std::unique_ptr<std::string>> ch;
  std::thread sender([&ch] {
    for (int k = 0; k < count; ++k) {
      ch.send(std::make_unique<std::string>("value " + std::to_string(k)));
    }
  });
  int wrong = 0;
  for (int k = 0; k < count; ++k) {
    const std::unique_ptr<std::string> got = ch.receive();
    wrong += got == nullptr || *got != "value " + std::to_string(k) ? 1 : 0;
  }
  sender.join();
  (void)std::printf("channels %d.%d.%d: %d values handed over, %d wrong\n", CHANNELS_VERSION_MAJOR,
                    CHANNELS_VERSION_MINOR, CHANNELS_VERSION_PATCH, count, wrong);
  return wrong == 0 ? 0 : 1;
}
