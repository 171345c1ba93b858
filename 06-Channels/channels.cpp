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
#include "runtime/pause.h"
#include "runtime/print.h"
#include "runtime/task.h"

namespace {

using namespace std::chrono_literals;

// The agent's stack: eight times its deepest use, as measured in
// docs/performance.md ("The agent's stack").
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
    runtime::print("agent received \"%s\", total=%d messages\r\n", msg, count);
    runtime::pause(100ms);
    runtime::print("agent ...\r\n");
  }
}

// Starts the agent and hands it the words in order; returns once it has taken
// the last one. Ends the process with status 1 if the agent cannot be started,
// since no word could ever be handed over; nothing on that path allocates, as
// the start may have failed for want of memory.
void setup() {
  static constexpr std::array<std::string_view, 4> first = {"the", "quick", "brown", "fox"};
  static constexpr std::array<std::string_view, 5> second = {"jumps", "over", "the", "lazy", "dog"};

  runtime::print("... main\r\n");
  if (const std::error_code error = runtime::start(agent, agent_stack)) {
    // The C library's text for the error: error_code::message would build a
    // std::string. Not thread-safe, but this is the only thread.
    const std::string_view why = std::strerror(error.value());  // NOLINT(concurrency-mt-unsafe)
    runtime::print_error("channels: cannot start the agent: %s\r\n", why);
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
  // task and came back before the agent's turn; half a millisecond off the
  // run queue seldom loses the report, and lengthens the run by no more than
  // that (docs/performance.md, "Under load", has the counts).
  runtime::pause(500us);
  runtime::print("... done\r\n");
}

// Where to read on. The hand-off itself is in the library's
// library/include/channels/channel.h: send and receive (through offer and
// take) either find a counterpart waiting and hand it the value under the
// channel's lock, or queue a waiter of their own; then wait_marked, where a
// waiter spins, then sleeps, until its counterpart marks it done; then
// unlock_and_mark_done and mark, where the counterpart releases the lock,
// marks the waiter and wakes it. docs/handoff.svg draws both orders, step by
// step.
