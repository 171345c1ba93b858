// Sends and receives with a deadline: a wait that gives up never gives up
// early, whatever wakes it; a deadline already past is a try; a waiter that
// withdraws leaves the others in order; and a deadline that races a
// hand-off resolves it exactly once.
#include <channels/channel.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <csignal>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "unit/queued.h"
#include "unit/threads.h"
#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;
using channels::status;
using clock_type = std::chrono::steady_clock;
using counted_channel = channels::channel<int, std::atomic, testing_support::counted_cell>;

// How long a wait with a deadline may take past it and still pass: far more
// than a loaded machine's scheduling ever adds, while a wait that never gave
// up would be ended by the watchdog. docs/performance.md has the lateness
// measured.
constexpr auto late_at_most = 5s;

// Each kind of call with a deadline, with no counterpart: it returns timeout
// (a send with its value back), and not before its deadline.
TEST(Deadline, GivesUpAtItsDeadlineNeverBefore) {
  constexpr auto wait = 50ms;
  enum class call { send_for, send_until, receive_for, receive_until_system_clock };
  for (const call c :
       {call::send_for, call::send_until, call::receive_for, call::receive_until_system_clock}) {
    SCOPED_TRACE(static_cast<int>(c));
    const testing_support::watchdog dog("a call whose deadline comes with no counterpart");
    channels::channel<std::unique_ptr<int>> ch;
    const auto start = clock_type::now();
    const channels::result<std::unique_ptr<int>> r = [&] {
      switch (c) {
        case call::send_for:
          return ch.send_for(std::make_unique<int>(1), wait);
        case call::send_until:
          return ch.send_until(std::make_unique<int>(1), clock_type::now() + wait);
        case call::receive_for:
          return ch.receive_for(wait);
        case call::receive_until_system_clock:
          break;
      }
      return ch.receive_until(std::chrono::system_clock::now() + wait);
    }();
    const auto took = clock_type::now() - start;
    EXPECT_EQ(r.state(), status::timeout);
    const bool sending = c == call::send_for || c == call::send_until;
    ASSERT_EQ(r.has_value(), sending);
    if (sending) {
      EXPECT_EQ(**r, 1);
    }
    EXPECT_GE(took, wait) << "gave up before its deadline";
    EXPECT_LT(took, wait + late_at_most);
  }
}

// A deadline already past is a try: it passes a value to a counterpart
// waiting now, and otherwise returns timeout at once.
TEST(Deadline, AlreadyPastIsATry) {
  for (const bool counterpart_waits : {true, false}) {
    SCOPED_TRACE(counterpart_waits ? "a receiver waiting" : "nobody waiting");
    const testing_support::watchdog dog("a send whose deadline has passed");
    counted_channel ch;
    std::vector<std::thread> receiver;
    int got = 0;
    if (counterpart_waits) {
      receiver = testing_support::queue_one_by_one(1, [&](int) { got = *ch.receive(); });
    }
    const channels::result<int> r = ch.send_until(7, clock_type::now() - 1s);
    testing_support::join_all(receiver);
    EXPECT_EQ(r.state(), counterpart_waits ? status::ok : status::timeout);
    EXPECT_EQ(got, counterpart_waits ? 7 : 0);
  }
}

// A timeout too long for the clock waits as the call without one does: no
// overflow into a deadline in the past.
TEST(Deadline, ATimeoutPastTheClocksRangeWaits) {
  const testing_support::watchdog dog("a receive with the longest timeout, and its sender");
  channels::channel<int> ch;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ch.send(3));
  });
  const channels::result<int> r = ch.receive_for(std::chrono::hours::max());
  sender.join();
  ASSERT_TRUE(r.ok()) << "gave up at once: the deadline overflowed";
  EXPECT_EQ(*r, 3);
}

// A receiver that withdraws at its deadline, from the head, the middle or
// the tail of the queue, leaves the others queued in order: the values sent
// next reach them in the order they came, a receiver queued after the
// withdrawal included.
TEST(Deadline, AWithdrawnWaiterLeavesTheOthersInOrder) {
  constexpr int waiters = 3;
  for (int leaving = 0; leaving < waiters; ++leaving) {
    SCOPED_TRACE(leaving);
    const testing_support::watchdog dog("receivers queued around one that withdraws");
    counted_channel ch;
    std::array<int, waiters + 1> got{};
    std::atomic<bool> withdrawn{false};
    std::vector<std::thread> queued = testing_support::queue_one_by_one(waiters, [&](int k) {
      const auto i = static_cast<std::size_t>(k);
      if (k == leaving) {
        EXPECT_EQ(ch.receive_for(20ms).state(), status::timeout);
        withdrawn = true;
      } else {
        got.at(i) = *ch.receive();
      }
    });
    while (!withdrawn) {
      std::this_thread::yield();
    }
    std::thread last([&] { got.at(waiters) = *ch.receive(); });
    while (testing_support::waiters_made.load() != waiters + 1) {
      std::this_thread::yield();
    }
    for (int v = 1; v <= waiters; ++v) {
      EXPECT_TRUE(ch.send(v));
    }
    last.join();
    testing_support::join_all(queued);
    std::array<int, waiters + 1> want{};
    int next = 1;
    for (std::size_t k = 0; k < want.size(); ++k) {
      want.at(k) = static_cast<int>(k) == leaving ? 0 : next++;
    }
    EXPECT_EQ(got, want);
  }
}

// Senders and receivers with deadlines of a few microseconds, so that most
// deadlines race a hand-off: every value a send reports passed was received
// once, and every other came back to its sender.
TEST(Deadline, RacingAHandOffResolvesItExactlyOnce) {
  constexpr int per_sender = 20000;
  constexpr int senders = 2;
  const testing_support::watchdog dog("senders and receivers with deadlines of microseconds");
  channels::channel<int> ch;
  std::atomic<std::int64_t> sent_sum{0};
  std::atomic<std::int64_t> back_sum{0};
  std::atomic<std::int64_t> received_sum{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> sending{senders};
  std::vector<std::thread> threads;
  threads.reserve(senders + 1);
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int k = 1; k <= per_sender; ++k) {
        const int value = s * per_sender + k;
        channels::result<int> r = ch.send_for(value, std::chrono::microseconds(k % 20));
        if (r.ok()) {
          sent_sum += value;
        } else {
          EXPECT_EQ(r.state(), status::timeout);
          EXPECT_EQ(*r, value) << "a value handed back that was not the sender's";
          back_sum += value;
          ++timeouts;
        }
        dog.advanced();
      }
      --sending;
    });
  }
  threads.emplace_back([&] {
    while (sending > 0) {
      const channels::result<int> r = ch.receive_for(std::chrono::microseconds(7));
      if (r.ok()) {
        received_sum += *r;
      }
    }
  });
  testing_support::join_all(threads);
  constexpr std::int64_t values = std::int64_t{senders} * per_sender;
  constexpr std::int64_t all = values * (values + 1) / 2;
  EXPECT_EQ(received_sum, sent_sum) << "a value reported passed was not received, or one received twice";
  EXPECT_EQ(sent_sum + back_sum, all) << "a value neither passed nor handed back";
  EXPECT_GT(timeouts, 0) << "no deadline passed: the race was never run";
  EXPECT_GT(sent_sum, 0) << "no value passed: the race was never run";
}

#ifndef _WIN32
std::atomic<int> signals_caught{0};
extern "C" void count_signal(int /*signal*/) { signals_caught.fetch_add(1); }

// Signals delivered to a thread waiting with a deadline, with a handler that
// interrupts system calls (no SA_RESTART), never end its wait early.
TEST(Deadline, SignalsNeverEndTheWaitEarly) {
  constexpr auto wait = 200ms;
  const testing_support::watchdog dog("a wait with a deadline under a stream of signals");
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  signals_caught = 0;
  channels::channel<int> ch;
  std::atomic<bool> returned{false};
  clock_type::duration took{};
  status how = status::ok;
  std::thread waiter([&] {
    const auto start = clock_type::now();
    how = ch.receive_for(wait).state();
    took = clock_type::now() - start;
    returned = true;
  });
  const pthread_t target = waiter.native_handle();
  while (!returned) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(2ms);
  }
  waiter.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_GT(signals_caught, 0) << "no signal reached the waiting thread";
  EXPECT_EQ(how, status::timeout);
  EXPECT_GE(took, wait) << "a signal ended the wait early";
}
#endif

}  // namespace
