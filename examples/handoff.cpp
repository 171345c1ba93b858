// A program of another project that uses the channel: one thread hands a
// thousand owned strings to another, each received once, in order, intact;
// then one more each way round with one side 50 ms late, so that the other
// has gone to sleep in its wait (a receiver waiting for a sender, then a
// sender for a receiver). Built with ThreadSanitizer against a library built
// without it, the hand-offs after a sleep must show no race: what orders them
// is compiled here, from the headers.
#include <channels/channel.h>
#include <channels/version.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using value = std::unique_ptr<std::string>;

// Whether `got` passed, and is the string `want`.
bool is(const channels::result<value>& got, const std::string& want) {
  return got.ok() && *got != nullptr && **got == want;
}

}  // namespace

int main() {
  constexpr int count = 1000;
  constexpr auto late = std::chrono::milliseconds{50};
  channels::channel<value> ch;
  int unsent = 0;  // sends that did not pass: none, as nothing closes the channel
  std::thread sender([&ch, &unsent, late] {
    const auto send = [&](const std::string& text) {
      unsent += ch.send(std::make_unique<std::string>(text)) ? 0 : 1;
    };
    for (int k = 0; k < count; ++k) {
      send("value " + std::to_string(k));
    }
    std::this_thread::sleep_for(late);  // the receiver sleeps
    send("to a sleeping receiver");
    send("from a sleeping sender");
  });
  int wrong = 0;
  for (int k = 0; k < count; ++k) {
    wrong += is(ch.receive(), "value " + std::to_string(k)) ? 0 : 1;
  }
  wrong += is(ch.receive(), "to a sleeping receiver") ? 0 : 1;
  std::this_thread::sleep_for(late);  // the sender sleeps
  wrong += is(ch.receive(), "from a sleeping sender") ? 0 : 1;
  sender.join();
  wrong += unsent;
  (void)std::printf("channels %d.%d.%d: %d values handed over, %d wrong\n", CHANNELS_VERSION_MAJOR,
                    CHANNELS_VERSION_MINOR, CHANNELS_VERSION_PATCH, count + 2, wrong);
  return wrong == 0 ? 0 : 1;
}
