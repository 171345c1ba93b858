// Closing a channel, and the calls that do not wait (try_send, try_receive):
// what each returns in every state of the channel, which waiters a close
// ends and what they get back, and a stream of values that ends by close.
#include <channels/channel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unit/queued.h"
#include "unit/threads.h"
#include "unit/watchdog.h"

namespace {

using channels::status;
using owned = std::unique_ptr<int>;
using counted_channel = channels::channel<owned, std::atomic, testing_support::counted_cell>;

// Waiters queued before a close all return closed: each sender with its own
// value back, each receiver with none; and none of them passed a value.
TEST(Close, EndsEveryWaiter) {
  constexpr int waiters = 3;
  for (const bool senders : {true, false}) {
    SCOPED_TRACE(senders ? "senders waiting" : "receivers waiting");
    const testing_support::watchdog dog("waiters queued before a close");
    counted_channel ch;
    std::vector<channels::result<owned>> got;
    got.reserve(waiters);
    for (int k = 0; k < waiters; ++k) {
      got.emplace_back(status::ok);
    }
    std::vector<std::thread> queued = testing_support::queue_one_by_one(waiters, [&](int k) {
      const auto i = static_cast<std::size_t>(k);
      got.at(i) = senders ? ch.send(std::make_unique<int>(k)) : ch.receive();
    });
    ch.close();
    testing_support::join_all(queued);
    for (int k = 0; k < waiters; ++k) {
      const channels::result<owned>& r = got.at(static_cast<std::size_t>(k));
      EXPECT_EQ(r.state(), status::closed) << "waiter " << k;
      ASSERT_EQ(r.has_value(), senders) << "waiter " << k << ": a value where none belongs, or one lost";
      if (senders) {
        EXPECT_EQ(**r, k) << "a sender got back a value not its own";
      }
    }
  }
}

// What each call returns in each state of the channel: with no counterpart
// waiting, with one waiting, and closed (a second close included). A send
// that does not pass always hands its value back.
TEST(Close, EveryCallInEveryState) {
  enum class state { idle, counterpart_waiting, closed };
  struct expected_status {
    state in;
    status try_send;
    status try_receive;
    status send;  // and receive: the blocking calls, where they return at all
  };
  const std::array<expected_status, 3> table = {{
      {state::idle, status::not_ready, status::not_ready, status::ok},
      {state::counterpart_waiting, status::ok, status::ok, status::ok},
      {state::closed, status::closed, status::closed, status::closed},
  }};
  for (const expected_status& row : table) {
    SCOPED_TRACE(static_cast<int>(row.in));
    const testing_support::watchdog dog("one call of each kind on a channel in a known state");
    for (const bool sending : {true, false}) {
      SCOPED_TRACE(sending ? "try_send" : "try_receive");
      counted_channel ch;
      std::vector<std::thread> counterpart;
      channels::result<owned> theirs(status::not_ready);
      if (row.in == state::closed) {
        ch.close();
        ch.close();  // a second close does nothing
      } else if (row.in == state::counterpart_waiting) {
        counterpart = testing_support::queue_one_by_one(
            1, [&](int) { theirs = sending ? ch.receive() : ch.send(std::make_unique<int>(7)); });
      }
      channels::result<owned> mine = sending ? ch.try_send(std::make_unique<int>(5)) : ch.try_receive();
      testing_support::join_all(counterpart);
      EXPECT_EQ(mine.state(), sending ? row.try_send : row.try_receive);
      // A send keeps its value unless it passed; a receive has one only if it did.
      EXPECT_EQ(mine.has_value(), sending != mine.ok());
      if (mine.has_value()) {
        EXPECT_EQ(**mine, sending ? 5 : 7);
      }
      if (row.in == state::counterpart_waiting) {
        ASSERT_TRUE(theirs.ok());
        if (sending) {
          EXPECT_EQ(**theirs, 5);
        }
      }
      if (row.in == state::closed) {
        const channels::result<owned> sent = ch.send(std::make_unique<int>(9));
        EXPECT_EQ(sent.state(), row.send);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(**sent, 9);
        EXPECT_EQ(ch.receive().state(), row.send);
      }
    }
  }
}

// A producer, four workers and a collector: the producer closes the jobs
// channel when it has sent every job, each worker's loop ends with it, and
// the last worker to finish closes the results channel, which ends the
// collector's. Every job's result arrives once.
TEST(Close, APipelineEndsByClose) {
  constexpr int jobs_count = 1000;
  constexpr int workers = 4;
  const testing_support::watchdog dog("a pipeline of a producer, four workers and a collector");
  channels::channel<int> jobs;
  channels::channel<std::int64_t> results;
  std::atomic<int> working{workers};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int k = 1; k <= jobs_count; ++k) {
      EXPECT_TRUE(jobs.send(k));
    }
    jobs.close();
  });
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (const int job : jobs) {
        EXPECT_TRUE(results.send(std::int64_t{job} * job));
        dog.advanced();
      }
      if (--working == 0) {
        results.close();
      }
    });
  }
  std::vector<std::int64_t> got;
  for (const std::int64_t r : results) {
    got.push_back(r);
  }
  testing_support::join_all(threads);
  std::sort(got.begin(), got.end());
  std::vector<std::int64_t> want(jobs_count);
  for (int k = 1; k <= jobs_count; ++k) {
    want.at(static_cast<std::size_t>(k - 1)) = std::int64_t{k} * k;
  }
  EXPECT_EQ(got, want);
}

// A thread ended by close may destroy the channel at once, while the close
// may still be returning: close touches the channel last when it releases its
// lock. A touch after that shows under AddressSanitizer.
TEST(Close, AWaiterItEndsMayDestroyTheChannel) {
  constexpr int rounds = 500;
  const testing_support::watchdog dog("receivers ended by close, each deleting its channel");
  for (int i = 0; i < rounds; ++i) {
    auto* const ch = new channels::channel<int>;
    std::thread receiver([ch] {
      EXPECT_EQ(ch->receive().state(), status::closed);
      delete ch;
    });
    if (i % 2 == 0) {
      std::this_thread::yield();  // the receiver is more likely to be waiting
    }
    ch->close();
    receiver.join();
    dog.advanced();
  }
}

}  // namespace
