// Coroutines' selects and deadlines: a select completes one case and
// withdraws the rest, meets threads' selects both ways, and takes a closed
// channel's case; a deadline ends the wait on the loop's timer and never
// before, hands a sender's value back, is a try once past, loses to a
// hand-off that comes first, and racing hand-offs loses or doubles nothing;
// coroutines that keep each other ready hold up no deadline or post.
#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/loop.h>
#include <channels/select.h>
#include <channels/task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "unit/detached.h"
#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;
using channels::status;
using channels::task;
using clock_type = std::chrono::steady_clock;
using numbers = channels::channel<int>;

// Three channels and a coroutine's select over them: receive on a, receive
// on b, send 7 on c.
struct three {
  numbers a;
  numbers b;
  numbers c;
  std::optional<channels::selected> chosen;
  std::optional<int> received;  // what the winning receive case held
  bool c_kept = false;          // whether the send case still held its value

  static task select_all(three& t) {
    numbers::receive_case on_a = t.a.receiving();
    numbers::receive_case on_b = t.b.receiving();
    numbers::send_case on_c = t.c.sending(7);
    t.chosen = co_await channels::async_select(on_a, on_b, on_c);
    if (on_a.has_value()) {
      t.received = *on_a;
    }
    if (on_b.has_value()) {
      t.received = *on_b;
    }
    t.c_kept = on_c.has_value() && *on_c == 7;
  }
};

// A coroutine's select waits on three cases; a thread meets one of them (or
// closes its channel). That case alone completes, and the send case keeps
// its value unless it won. The others are withdrawn from their channels: a
// try on them finds nobody, and never a case left behind in the task's
// freed frame (which a try would drop unseen, but under a sanitizer shows
// as a use after free).
TEST(CoroutineSelect, CompletesOneCaseAndWithdrawsTheRest) {
  const testing_support::watchdog dog("a coroutine's select met by a thread");
  enum class meet { send_a, send_b, receive_c, close_b };
  for (const meet m : {meet::send_a, meet::send_b, meet::receive_c, meet::close_b}) {
    SCOPED_TRACE(static_cast<int>(m));
    channels::loop loop;
    three t;
    spawn(loop, three::select_all(t));
    loop.poll();  // the select queues on all three channels and suspends
    ASSERT_FALSE(t.chosen.has_value()) << "the select went on with nothing ready";
    std::size_t want = 0;
    switch (m) {
      case meet::send_a:
        ASSERT_TRUE(t.a.send(1));
        want = 0;
        break;
      case meet::send_b:
        ASSERT_TRUE(t.b.send(2));
        want = 1;
        break;
      case meet::receive_c: {
        const channels::result<int> got = t.c.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 7);
        want = 2;
        break;
      }
      case meet::close_b:
        t.b.close();
        want = 1;
        break;
    }
    loop.run();
    ASSERT_TRUE(t.chosen.has_value()) << "the select never resumed";
    EXPECT_EQ(t.chosen->index, want);
    EXPECT_EQ(t.chosen->state, m == meet::close_b ? status::closed : status::ok);
    EXPECT_EQ(t.received, m == meet::send_a   ? std::optional(1)
                          : m == meet::send_b ? std::optional(2)
                                              : std::nullopt);
    EXPECT_EQ(t.c_kept, m != meet::receive_c) << "the send case's value was lost, or kept once sent";
    EXPECT_EQ(t.a.try_send(0).state(), status::not_ready) << "a receive case was left queued on a";
    if (m != meet::close_b) {
      EXPECT_EQ(t.b.try_send(0).state(), status::not_ready) << "a receive case was left queued on b";
    }
    EXPECT_EQ(t.c.try_receive().state(), status::not_ready) << "the send case was left queued on c";
  }
}

// Records whether the value of a send case made in its frame lies at the
// start of a cache line, where the case's waiter starts.
testing_support::detached place_case(numbers& ch, bool& aligned) {
  numbers::send_case out = ch.sending(1);
  void* at = &*out;
  std::size_t room = 64;
  aligned = std::align(64, 1, at, room) == &*out && room == 64;  // aligning it moved nothing
  co_return;
}

// A case's waiter starts a cache line of its own even in a coroutine's
// frame, which the compiler allocates with no more than new's default
// alignment. (The value a send case holds is the first thing in its waiter.)
TEST(CoroutineSelect, CasesInAFrameStartACacheLine) {
  numbers ch;
  for (int k = 0; k < 8; ++k) {
    bool aligned = false;
    place_case(ch, aligned);
    EXPECT_TRUE(aligned) << "a case in frame " << k << " is off its cache line";
  }
}

// Receives one value on `ch` into `got`.
task receive_into(numbers& ch, std::optional<int>& got) {
  channels::result<int> r = co_await ch.async_receive();
  if (r) {
    got = *r;
  }
}

// Sends `value` on `ch` by a select of one case, and records whether it passed.
task select_send(numbers& ch, int value, bool& passed) {
  numbers::send_case out = ch.sending(value);
  const channels::selected s = co_await channels::async_select(out);
  passed = s.index == 0 && s.state == status::ok && !out.has_value();
}

// A thread's select completes a coroutine's waiter, and a thread's plain
// receive completes a coroutine's select: the two kinds of waiter meet
// through the same claim and post.
TEST(CoroutineSelect, MeetsThreadsSelectsBothWays) {
  const testing_support::watchdog dog("selects of threads and coroutines meeting");
  {
    SCOPED_TRACE("a thread's select meets a coroutine's receive");
    channels::loop loop;
    numbers ch;
    numbers other;
    std::optional<int> got;
    spawn(loop, receive_into(ch, got));
    loop.poll();
    numbers::send_case out = ch.sending(5);
    numbers::receive_case idle = other.receiving();
    const channels::selected s = channels::select(idle, out);
    EXPECT_EQ(s.index, 1U);
    EXPECT_EQ(s.state, status::ok);
    loop.run();
    EXPECT_EQ(got, 5);
  }
  {
    SCOPED_TRACE("a thread's select meets a coroutine's select");
    channels::loop loop;
    numbers ch;
    bool passed = false;
    spawn(loop, select_send(ch, 6, passed));
    loop.poll();
    numbers::receive_case in = ch.receiving();
    const channels::selected s = channels::select(in);
    EXPECT_EQ(s.state, status::ok);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(*in, 6);
    loop.run();
    EXPECT_TRUE(passed);
  }
}

// How long a wait with a deadline may take past it and still pass: far more
// than a loaded machine's scheduling adds, while a wait that never gave up
// is ended by the watchdog.
constexpr auto late_at_most = 5s;
constexpr auto wait = 30ms;

// Each coroutine call with a deadline, and nothing to meet it.
enum class call { send_for, send_until, receive_for, receive_until_system_clock, select_for, select_until };

// Makes `c` on `ch` and records its result and how long it took.
task call_with_deadline(call c, channels::channel<std::unique_ptr<int>>& ch,
                        std::optional<channels::result<std::unique_ptr<int>>>& got,
                        clock_type::duration& took) {
  const auto start = clock_type::now();
  switch (c) {
    case call::send_for:
      got.emplace(co_await ch.async_send_for(std::make_unique<int>(1), wait));
      break;
    case call::send_until:
      got.emplace(co_await ch.async_send_until(std::make_unique<int>(1), clock_type::now() + wait));
      break;
    case call::receive_for:
      got.emplace(co_await ch.async_receive_for(wait));
      break;
    case call::receive_until_system_clock:
      got.emplace(co_await ch.async_receive_until(std::chrono::system_clock::now() + wait));
      break;
    case call::select_for:
    case call::select_until: {
      auto out = ch.sending(std::make_unique<int>(1));
      const channels::selected s = c == call::select_for
                                       ? co_await channels::async_select_for(wait, out)
                                       : co_await channels::async_select_until(clock_type::now() + wait, out);
      EXPECT_EQ(s.index, 1U) << "none completed is the number of cases";
      got.emplace(s.state, std::move(*out));
      break;
    }
  }
  took = clock_type::now() - start;
}

// Each kind of coroutine call with a deadline, with no counterpart: it
// returns timeout (a send with its value back), and not before its
// deadline; the loop, with nothing else to do, sleeps until its timer. Two
// calls in a row on one loop: the first one's timer is gone from it.
TEST(CoroutineDeadline, GivesUpAtItsDeadlineNeverBefore) {
  for (const call c : {call::send_for, call::send_until, call::receive_for, call::receive_until_system_clock,
                       call::select_for, call::select_until}) {
    SCOPED_TRACE(static_cast<int>(c));
    const testing_support::watchdog dog("a coroutine's call whose deadline comes with no counterpart");
    channels::loop loop;
    channels::channel<std::unique_ptr<int>> ch;
    for (int round = 0; round < 2; ++round) {
      std::optional<channels::result<std::unique_ptr<int>>> got;
      clock_type::duration took{};
      spawn(loop, call_with_deadline(c, ch, got, took));
      loop.run();
      ASSERT_TRUE(got.has_value()) << "the call never resumed";
      EXPECT_EQ(got->state(), status::timeout);
      const bool sending = c != call::receive_for && c != call::receive_until_system_clock;
      ASSERT_EQ(got->has_value(), sending);
      if (sending) {
        EXPECT_EQ(***got, 1) << "the value handed back was not the sender's";
      }
      EXPECT_GE(took, wait) << "gave up before its deadline";
      EXPECT_LT(took, wait + late_at_most);
      EXPECT_EQ(ch.try_receive().state(), status::not_ready) << "the timed-out waiter was left queued";
    }
  }
}

// Receives once on `ch`, with the deadline `at`, into `got`.
task receive_by(numbers& ch, clock_type::time_point at, std::optional<channels::result<int>>& got) {
  got.emplace(co_await ch.async_receive_until(at));
}

// A deadline already past is a try: it takes the value of a sender waiting
// now, and otherwise returns timeout without suspending. A far deadline
// loses to a hand-off, and the loop then drops its timer and returns.
TEST(CoroutineDeadline, PastIsATryAndAHandOffFirstWins) {
  const testing_support::watchdog dog("coroutine deadlines past and far");
  numbers ch;
  channels::loop loop;
  std::optional<channels::result<int>> got;
  spawn(loop, receive_by(ch, clock_type::now() - 1s, got));
  loop.poll();
  ASSERT_TRUE(got.has_value()) << "a past deadline suspended";
  EXPECT_EQ(got->state(), status::timeout);

  std::thread sender([&ch] { EXPECT_TRUE(ch.send(3)); });
  for (;;) {  // until the sender is queued
    spawn(loop, receive_by(ch, clock_type::now() - 1s, got));
    loop.poll();
    ASSERT_TRUE(got.has_value());
    if (got->ok()) {
      break;
    }
    got.reset();
    std::this_thread::yield();
  }
  EXPECT_EQ(**got, 3);
  sender.join();

  got.reset();
  spawn(loop, receive_by(ch, clock_type::now() + 1h, got));
  loop.poll();
  ASSERT_FALSE(got.has_value());
  std::thread([&ch] { EXPECT_TRUE(ch.send(4)); }).join();
  loop.run();  // returns once the task ends, its hour-long timer cancelled
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok());
  EXPECT_EQ(**got, 4);
}

// Receives on `ch` with deadlines of a few microseconds until it is closed,
// adding up what it gets.
task receive_briefly(numbers& ch, std::int64_t& sum, int& timeouts, const testing_support::watchdog& dog) {
  for (int k = 0;; ++k) {
    channels::result<int> r = co_await ch.async_receive_for(std::chrono::microseconds(k % 13));
    if (r.state() == status::closed) {
      break;
    }
    if (r) {
      sum += *r;
    } else {
      ++timeouts;
    }
    dog.advanced();
  }
}

// A thread sends with deadlines of microseconds to a coroutine that
// receives with deadlines of microseconds, so that the timer's claim races
// the hand-off again and again: every value a send reports passed was
// received once, and every other came back to its sender.
TEST(CoroutineDeadline, RacingAHandOffResolvesItExactlyOnce) {
  constexpr int count = 20000;
  const testing_support::watchdog dog("a thread and a coroutine with deadlines of microseconds");
  channels::loop loop;
  numbers ch;
  std::int64_t received_sum = 0;
  int receive_timeouts = 0;
  spawn(loop, receive_briefly(ch, received_sum, receive_timeouts, dog));
  std::thread runs([&loop] { loop.run(); });
  std::int64_t sent_sum = 0;
  std::int64_t back_sum = 0;
  for (int k = 1; k <= count; ++k) {
    channels::result<int> r = ch.send_for(k, std::chrono::microseconds(k % 20));
    if (r.ok()) {
      sent_sum += k;
    } else {
      ASSERT_EQ(r.state(), status::timeout);
      ASSERT_EQ(*r, k) << "a value handed back that was not the sender's";
      back_sum += k;
    }
  }
  ch.close();
  runs.join();
  EXPECT_EQ(received_sum, sent_sum) << "a value reported passed was not received, or one received twice";
  EXPECT_EQ(sent_sum + back_sum, std::int64_t{count} * (count + 1) / 2)
      << "a value neither passed nor handed back";
  EXPECT_GT(receive_timeouts, 0) << "no coroutine deadline passed: the race was never run";
  EXPECT_GT(sent_sum, 0) << "no value passed: the race was never run";
}

// Sends to `to` and receives the echo from `from`, `limit` times or until
// `over`, counting the round trips, then closes `to`; echo (below) is its
// counterpart. Each of the two is ready again as soon as the other waits.
task ping(numbers& to, numbers& from, const bool& over, std::atomic<int>& trips, int limit,
          const testing_support::watchdog& dog) {
  while (!over && trips.load(std::memory_order_relaxed) < limit) {
    (void)co_await to.async_send(1);
    (void)co_await from.async_receive();
    trips.fetch_add(1, std::memory_order_relaxed);
    dog.advanced();
  }
  to.close();
}

task echo(numbers& from, numbers& to) {
  while (channels::result<int> r = co_await from.async_receive()) {
    (void)co_await to.async_send(*r);
  }
}

// Receives what a thread posts, then waits out a deadline on a channel
// nobody uses, noting the round trips done by then, and ends the ping-pong.
task wait_beside(numbers& posted, numbers& quiet, bool& over, const std::atomic<int>& trips,
                 int& trips_at_post, int& trips_at_deadline) {
  (void)co_await posted.async_receive();
  trips_at_post = trips.load(std::memory_order_relaxed);
  const channels::result<int> r = co_await quiet.async_receive_for(1ms);
  EXPECT_EQ(r.state(), status::timeout);
  trips_at_deadline = trips.load(std::memory_order_relaxed);
  over = true;
}

// Two coroutines that keep each other ready hold up neither a post from
// another thread nor a deadline on the same loop: both are served while the
// ping-pong goes on, long before it would end by itself.
TEST(CoroutineDeadline, KeptUpByCoroutinesThatKeepEachOtherReady) {
  constexpr int limit = 1000000;  // round trips: a tenth of a second or more, a hundred deadlines
  const testing_support::watchdog dog("a ping-pong beside a deadline and a thread's post");
  channels::loop loop;
  numbers posted;
  numbers quiet;
  numbers to;
  numbers from;
  bool over = false;
  std::atomic<int> trips{0};
  int trips_at_post = -1;
  int trips_at_deadline = -1;
  spawn(loop, wait_beside(posted, quiet, over, trips, trips_at_post, trips_at_deadline));
  spawn(loop, ping(to, from, over, trips, limit, dog));
  spawn(loop, echo(to, from));
  std::thread poster([&] {
    while (trips.load(std::memory_order_relaxed) < 1000) {  // the ping-pong is under way
      std::this_thread::yield();
    }
    (void)posted.send(5);  // meets the waiting coroutine and posts it from this thread
  });
  loop.run();
  poster.join();
  EXPECT_GE(trips_at_post, 1000);
  EXPECT_LT(trips_at_post, limit) << "a post from another thread waited for the ping-pong to end";
  EXPECT_LT(trips_at_deadline, limit) << "the deadline waited for the ping-pong to end";
  EXPECT_LT(trips.load(), limit) << "the deadline never ended the ping-pong";
}

// Receives once on `ch` with a deadline, resumed on `on`.
testing_support::detached receive_for_on(numbers& ch, channels::loop& on) {
  (void)co_await ch.async_receive_for(1s, on);
}

// A loop keeps the timers of coroutines on its own thread only: a deadline
// set from another thread ends the process, saying so.
TEST(CoroutineDeathTest, ADeadlineOffItsLoopsThreadEndsTheProcess) {
  EXPECT_DEATH(
      {
        channels::loop loop;
        numbers ch;
        receive_for_on(ch, loop);
      },
      "a loop's timer was set off the loop's thread");
}

}  // namespace
