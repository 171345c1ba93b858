// Two tasks hand words to each other over a rendezvous channel: the main task
// offers nine words one at a time, and an agent task takes each, reports it
// with a running total, pauses, and comes back for the next. Every hand-off
// waits for the agent, so the agent's pace sets the whole program's.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <channels/channel.h>
#include "io/pause.h"
#include "io/print.h"
#include "io/task.h"

namespace {

using namespace std::chrono_literals;

// The agent's stack. Its deepest use, measured by running the program on a
// stack filled with a pattern and finding the lowest byte changed, is about
// 8 KiB with the thread's own start-up included (10 KiB under
// AddressSanitizer); this is eight times that. (ThreadSanitizer raises a
// thread's stack size to fit the state it keeps there, some 800 KiB.)
constexpr std::size_t agent_stack = std::size_t{64} * 1024;

// Built before main runs and never destroyed, so the agent can go on using it
// while the process ends around it. Never closed, so every send passes and
// every receive brings a word.
constinit channels::channel<std::string_view> achan;
static_assert(std::is_trivially_destructible_v<decltype(achan)>);

// Takes every word offered on achan, for as long as the process lives.
[[noreturn]] void agent() {
  std::int64_t count = 0;
  for (;;) {
    const std::string_view msg = *achan.receive();
    ++count;
    io::print("agent received \"%s\", total=%d messages\r\n", msg, count);
    io::pause(100ms);
    io::print("agent ...\r\n");
  }
}

// Starts the agent and hands it the words in order; returns once it has taken
// the last one. Ends the process with status 1 if the agent cannot be started,
// since no word could ever be handed over; nothing on that path allocates, as
// the start may have failed for want of memory.
void setup() {
  static constexpr std::array<std::string_view, 4> first = {"the", "quick", "brown", "fox"};
  static constexpr std::array<std::string_view, 5> second = {"jumps", "over", "the", "lazy", "dog"};

  io::print("... main\r\n");
  if (const std::error_code error = io::start(agent, agent_stack)) {
    // The C library's text for the error: error_code::message would build a
    // std::string. Not thread-safe, but this is the only thread.
    const std::string_view why = std::strerror(error.value());  // NOLINT(concurrency-mt-unsafe)
    io::print_error("channels: cannot start the agent: %s\r\n", why);
    std::exit(EXIT_FAILURE);  // NOLINT(concurrency-mt-unsafe): the only thread
  }
  for (const std::string_view m : first) {
    (void)achan.send(m);
  }
  for (const std::string_view m : second) {
    (void)achan.send(m);
  }
}

}  // namespace

// Returning ends the process with status 0 without waiting for the agent,
// normally in its last pause, which is cut off there; only a line already
// being printed is let finish (for a second at most).
int main() {
  setup();
  // The agent took "dog" and goes straight on to report it, while this task,
  // woken by that hand-off, is about to end the process. Where the two share
  // a core the woken task tends to run first; stepping off the core for a
  // moment lets the report come before the end. A pause, not a yield: beside
  // a task of lower priority (a niced build), a yield handed the core to that
  // task and came back before the agent's turn, losing the report in about a
  // run in four; half a millisecond off the run queue loses it about once in
  // eighty runs, and lengthens the run by no more than that.
  io::pause(500us);
  io::print("... done\r\n");
}
