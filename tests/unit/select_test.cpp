// Select over several channels: which case completes in each state of its
// channels, what the others keep, two selects meeting each other, fairness
// between ready cases, close and deadlines.
#include <channels/select.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "unit/queued.h"
#include "unit/threads.h"
#include "unit/watchdog.h"

namespace {

using channels::status;
using owned = std::unique_ptr<int>;
using counted_channel = channels::channel<owned, std::atomic, testing_support::counted_cell>;

// try_select over a receive on `a` and a send of 5 on `b`, in each state the
// two channels can be in: what it completes, and what each case holds after.
// A send case keeps its value unless it passed; a receive case has one only
// if it passed.
TEST(Select, EachCaseInEveryState) {
  enum class state { idle, sender_on_a, receiver_on_b, a_closed, b_closed };
  struct expected {
    state in;
    std::size_t index;  // 2: none completed
    status how;
  };
  const std::array<expected, 5> table = {{
      {state::idle, 2, status::not_ready},
      {state::sender_on_a, 0, status::ok},
      {state::receiver_on_b, 1, status::ok},
      {state::a_closed, 0, status::closed},
      {state::b_closed, 1, status::closed},
  }};
  for (const expected& row : table) {
    SCOPED_TRACE(static_cast<int>(row.in));
    const testing_support::watchdog dog("a try_select over channels in a known state");
    counted_channel a;
    counted_channel b;
    channels::result<owned> theirs(status::not_ready);
    std::vector<std::thread> counterpart;
    if (row.in == state::sender_on_a) {
      counterpart =
          testing_support::queue_one_by_one(1, [&](int) { theirs = a.send(std::make_unique<int>(7)); });
    } else if (row.in == state::receiver_on_b) {
      counterpart = testing_support::queue_one_by_one(1, [&](int) { theirs = b.receive(); });
    } else if (row.in == state::a_closed) {
      a.close();
    } else if (row.in == state::b_closed) {
      b.close();
    }
    auto from_a = a.receiving();
    auto to_b = b.sending(std::make_unique<int>(5));
    const channels::selected s = channels::try_select(from_a, to_b);
    testing_support::join_all(counterpart);
    EXPECT_EQ(s.index, row.index);
    EXPECT_EQ(s.state, row.how);
    ASSERT_EQ(from_a.has_value(), row.in == state::sender_on_a) << "a value where none belongs, or one lost";
    ASSERT_EQ(to_b.has_value(), row.in != state::receiver_on_b) << "the send's value lost, or sent and kept";
    if (from_a.has_value()) {
      EXPECT_EQ(**from_a, 7);
    }
    if (to_b.has_value()) {
      EXPECT_EQ(**to_b, 5);
    }
    if (!counterpart.empty()) {
      ASSERT_TRUE(theirs.ok());
      if (row.in == state::receiver_on_b) {
        EXPECT_EQ(**theirs, 5);
      }
    }
  }
}

// A select that waits is completed by whatever comes to one of its
// channels: a sender on one, a receiver on another, or a close of either.
// The case it did not complete keeps what it had and is withdrawn. The
// sender and the receiver come with try calls, repeated until one passes,
// which can only be once the select is queued; a close may come before the
// select queues or while it waits, and ends it the same way.
TEST(Select, AWaitingSelectIsCompletedOnce) {
  enum class arrival { sender_on_a, receiver_on_b, a_closed, b_closed };
  struct expected {
    arrival what;
    std::size_t index;
    status how;
  };
  const std::array<expected, 4> table = {{
      {arrival::sender_on_a, 0, status::ok},
      {arrival::receiver_on_b, 1, status::ok},
      {arrival::a_closed, 0, status::closed},
      {arrival::b_closed, 1, status::closed},
  }};
  for (const expected& row : table) {
    SCOPED_TRACE(static_cast<int>(row.what));
    const testing_support::watchdog dog("a waiting select and one counterpart");
    channels::channel<owned> a;
    channels::channel<owned> b;
    channels::selected s{};
    bool a_has = false;
    bool b_has = false;
    std::thread selecting([&] {
      auto from_a = a.receiving();
      auto to_b = b.sending(std::make_unique<int>(5));
      s = channels::select(from_a, to_b);
      a_has = from_a.has_value();
      b_has = to_b.has_value();
    });
    owned mine = std::make_unique<int>(7);
    switch (row.what) {
      case arrival::sender_on_a:
        for (channels::result<owned> r = a.try_send(std::move(mine)); !r.ok();
             r = a.try_send(std::move(*r))) {
          std::this_thread::yield();
        }
        break;
      case arrival::receiver_on_b: {
        channels::result<owned> r = b.try_receive();
        while (!r.ok()) {
          std::this_thread::yield();
          r = b.try_receive();
        }
        EXPECT_EQ(**r, 5);
        break;
      }
      case arrival::a_closed:
        a.close();
        break;
      case arrival::b_closed:
        b.close();
        break;
    }
    selecting.join();
    EXPECT_EQ(s.index, row.index);
    EXPECT_EQ(s.state, row.how);
    EXPECT_EQ(a_has, row.what == arrival::sender_on_a);
    EXPECT_EQ(b_has, row.what != arrival::receiver_on_b);
    // The case that did not win was withdrawn: nobody waits on the channels.
    EXPECT_EQ(a.try_send(std::make_unique<int>(1)).state(),
              row.what == arrival::a_closed ? status::closed : status::not_ready);
    EXPECT_EQ(b.try_receive().state(), row.what == arrival::b_closed ? status::closed : status::not_ready);
  }
}

// Two selects over the same two channels, each sending on one and receiving
// on the other, round after round: every round they meet on exactly one of
// the channels, through the matching cases, and neither ever waits for ever.
TEST(Select, TwoSelectsMeetEachOther) {
  constexpr int rounds = 2000;
  const testing_support::watchdog dog("two selects over the same pair of channels");
  channels::channel<int> a;
  channels::channel<int> b;
  std::array<std::vector<std::size_t>, 2> chosen;
  testing_support::on_threads(2, [&](int k) {
    auto& mine = chosen.at(static_cast<std::size_t>(k));
    for (int r = 0; r < rounds; ++r) {
      if (k == 0) {
        auto to_a = a.sending(r);
        auto from_b = b.receiving();
        const channels::selected s = channels::select(to_a, from_b);
        EXPECT_EQ(s.state, status::ok);
        EXPECT_EQ(to_a.has_value(), s.index != 0);
        if (s.index == 1) {
          EXPECT_EQ(*from_b, -r);
        }
        mine.push_back(s.index);
      } else {
        auto from_a = a.receiving();
        auto to_b = b.sending(-r);
        const channels::selected s = channels::select(from_a, to_b);
        EXPECT_EQ(s.state, status::ok);
        EXPECT_EQ(to_b.has_value(), s.index != 1);
        if (s.index == 0) {
          EXPECT_EQ(*from_a, r);
        }
        mine.push_back(s.index);
      }
      dog.advanced();
    }
  });
  EXPECT_EQ(chosen[0], chosen[1]) << "the two selects completed different channels in some round";
}

// Two channels, each with a sender always waiting on it: a select takes
// either about as often. The senders are known to be queued before each
// round (counted_cell counts the waiters made), so both cases are ready
// every time, and try_select must complete one.
TEST(Select, ReadyCasesAreChosenFairly) {
  constexpr int rounds = 1000;
  const testing_support::watchdog dog("a select over two channels that are always ready");
  counted_channel a;
  counted_channel b;
  std::atomic<bool> stop{false};
  std::array<int, 2> taken{};
  testing_support::waiters_made = 0;
  std::vector<std::thread> senders;
  for (counted_channel* ch : {&a, &b}) {
    senders.emplace_back([ch, &stop] {
      while (!stop.load() && ch->send(std::make_unique<int>(1)).ok()) {
      }
    });
  }
  // Before round r: two senders queued at first, and per round the select's
  // two cases and the winning sender's next send.
  for (int r = 0; r < rounds; ++r) {
    while (testing_support::waiters_made.load() != 2 + 3 * r) {
      std::this_thread::yield();
    }
    auto from_a = a.receiving();
    auto from_b = b.receiving();
    const channels::selected s = channels::try_select(from_a, from_b);
    ASSERT_EQ(s.state, status::ok) << "round " << r << ": both cases were ready";
    ++taken.at(s.index);
    dog.advanced();
  }
  stop = true;
  a.close();
  b.close();
  testing_support::join_all(senders);
  // Each is chosen with probability one half: 500 of 1000, with a standard
  // deviation of 16; 400 is more than six of those away.
  EXPECT_GE(taken[0], 400) << "a taken " << taken[0] << " times, b " << taken[1];
  EXPECT_GE(taken[1], 400) << "a taken " << taken[0] << " times, b " << taken[1];
}

// A channel may appear in several cases of one select: two receives on one
// channel take one value between them, and a send and a receive on one
// channel never meet each other.
TEST(Select, OneChannelInTwoCases) {
  const testing_support::watchdog dog("a select with two cases on one channel");
  channels::channel<owned> a;
  std::thread sender([&] {
    EXPECT_TRUE(a.send(std::make_unique<int>(3)));
    EXPECT_TRUE(a.send(std::make_unique<int>(4)));
  });
  auto first = a.receiving();
  auto second = a.receiving();
  const channels::selected s = channels::select(first, second);
  ASSERT_EQ(s.state, status::ok);
  EXPECT_EQ(first.has_value(), s.index == 0);
  EXPECT_EQ(second.has_value(), s.index == 1);
  EXPECT_EQ(**(s.index == 0 ? first : second), 3);
  // The other case was withdrawn: the next value goes to a plain receive.
  EXPECT_EQ(**a.receive(), 4);
  sender.join();

  auto out = a.sending(std::make_unique<int>(5));
  auto in = a.receiving();
  const channels::selected alone = channels::select_for(std::chrono::milliseconds(20), out, in);
  EXPECT_EQ(alone.state, status::timeout) << "a select met itself";
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(**out, 5);
  EXPECT_FALSE(in.has_value());
}

// A select with a deadline on channels nobody uses returns timeout no
// sooner than its deadline, its send case's value kept; one whose deadline
// has passed already returns at once, as try_select does.
TEST(Select, ADeadlineEndsTheWait) {
  using clock = std::chrono::steady_clock;
  const testing_support::watchdog dog("a select with a deadline on idle channels");
  channels::channel<owned> a;
  channels::channel<owned> b;
  for (const auto timeout : {std::chrono::milliseconds(30), std::chrono::milliseconds(-1)}) {
    SCOPED_TRACE(timeout.count());
    auto from_a = a.receiving();
    auto to_b = b.sending(std::make_unique<int>(5));
    const clock::time_point start = clock::now();
    const channels::selected s = channels::select_until(start + timeout, from_a, to_b);
    EXPECT_GE(clock::now() - start, timeout);
    EXPECT_EQ(s.index, 2U);
    EXPECT_EQ(s.state, status::timeout);
    EXPECT_FALSE(from_a.has_value());
    ASSERT_TRUE(to_b.has_value());
    EXPECT_EQ(**to_b, 5);
  }
}

// Senders with deadlines on two channels, and selecting receivers with
// deadlines over both, all short enough to pass while others hand off, on
// more threads than the machine has cores: every value either passes once,
// reaching exactly one receiver, or goes back to its sender.
TEST(Select, DeadlinesRacingHandOffsLoseNothing) {
  constexpr int per_sender = 400;
  constexpr int senders = 4;
  constexpr int receivers = 3;
  const testing_support::watchdog dog("senders and selecting receivers with deadlines");
  channels::channel<int> a;
  channels::channel<int> b;
  std::array<std::set<int>, senders> passed;
  std::array<std::set<int>, receivers> got;
  std::atomic<int> sending{senders};
  std::vector<std::thread> threads;
  threads.reserve(senders + receivers);
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      channels::channel<int>& ch = k % 2 == 0 ? a : b;
      for (int i = 0; i < per_sender; ++i) {
        const int value = k * per_sender + i;
        const channels::result<int> r = ch.send_for(value, std::chrono::microseconds(50 + 37 * (i % 7)));
        if (r.ok()) {
          passed.at(static_cast<std::size_t>(k)).insert(value);
        } else {
          EXPECT_EQ(r.state(), status::timeout);
          EXPECT_EQ(*r, value) << "a sender got back a value not its own";
        }
        dog.advanced();
      }
      sending.fetch_sub(1);
    });
  }
  for (int k = 0; k < receivers; ++k) {
    threads.emplace_back([&, k] {
      while (sending.load() > 0) {
        auto from_a = a.receiving();
        auto from_b = b.receiving();
        const channels::selected s =
            channels::select_for(std::chrono::microseconds(40 + 29 * k), from_a, from_b);
        if (s.state == status::ok) {
          auto& from = s.index == 0 ? from_a : from_b;
          EXPECT_TRUE(got.at(static_cast<std::size_t>(k)).insert(*from).second);
        } else {
          EXPECT_EQ(s.state, status::timeout);
          EXPECT_FALSE(from_a.has_value() || from_b.has_value());
        }
      }
    });
  }
  testing_support::join_all(threads);
  std::set<int> all_passed;
  std::set<int> all_got;
  std::size_t received = 0;
  for (const auto& p : passed) {
    all_passed.insert(p.begin(), p.end());
  }
  for (const auto& g : got) {
    all_got.insert(g.begin(), g.end());
    received += g.size();
  }
  EXPECT_EQ(received, all_got.size()) << "a value reached two receivers";
  EXPECT_EQ(all_got, all_passed) << "a value passed without its send saying so, or said so and was lost";
  EXPECT_GT(all_passed.size(), 0U) << "no hand-off happened: the test showed nothing";
}

}  // namespace
