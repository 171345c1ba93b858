#include <channels/channel.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <ctime>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <channels/cell.h>
#include "unit/queued.h"
#include "unit/threads.h"
#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;

// Must compile: a channel can live in static storage, built before any thread
// starts and never destroyed.
[[maybe_unused]] constinit channels::channel<std::string> static_channel;
static_assert(std::is_trivially_destructible_v<decltype(static_channel)>);

// CPU time used so far by the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
#ifdef _WIN32
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  const auto ticks = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32U) | t.dwLowDateTime; };
  return std::chrono::nanoseconds(100 * (ticks(kernel) + ticks(user)));
#else
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
#endif
}

// A send waits until a receiver takes its value, and a receive until a
// sender offers one; either waits asleep: a spinning wait would burn most of
// the 200 ms its counterpart takes to come.
TEST(Channel, EachSideWaitsAsleepForTheOther) {
  for (const bool sender_waits : {true, false}) {
    SCOPED_TRACE(sender_waits ? "a send waiting for a receive" : "a receive waiting for a send");
    const testing_support::watchdog dog("a send or receive whose counterpart came after 200 ms");
    channels::channel<int> ch;
    std::atomic<bool> returned{false};
    std::chrono::nanoseconds burned{};
    int got = 0;
    std::thread waiter([&] {
      const auto start = thread_cpu_time();
      if (sender_waits) {
        EXPECT_TRUE(ch.send(7));
      } else {
        got = *ch.receive();
      }
      burned = thread_cpu_time() - start;
      returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned) << "returned with no counterpart";
    if (sender_waits) {
      got = *ch.receive();
    } else {
      EXPECT_TRUE(ch.send(7));
    }
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(got, 7);
    EXPECT_LT(burned, 20ms) << "CPU time the waiter used while it waited";
  }
}

// A waiter whose core is busy with another thread sleeps soon: every yield
// of its busy-wait hands that thread the core for a time slice, and a waiter
// that kept yielding would be switched out again and again for the whole
// 100 ms its counterpart takes to come.
TEST(Channel, WaiterBesideABusyThreadSleepsSoon) {
#ifdef __linux__
  const testing_support::watchdog dog("a waiter pinned beside a busy thread");
  const testing_support::busy_cpu busy;
  if (!busy.why_not().empty()) {
    GTEST_SKIP() << busy.why_not();
  }
  channels::channel<int> ch;
  bool waiter_pinned = false;
  std::int64_t switches = 0;
  std::thread waiter([&] {
    waiter_pinned = testing_support::pin_to(busy.shared());
    const std::int64_t before = testing_support::involuntary_switches();
    EXPECT_EQ(*ch.receive(), 1);
    switches = testing_support::involuntary_switches() - before;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ch.send(1));
  waiter.join();
  if (!waiter_pinned) {
    GTEST_SKIP() << "cannot set a thread's CPU affinity here";
  }
  EXPECT_LE(switches, 6) << "times the waiter was switched out while it could have run";
#else
  GTEST_SKIP() << "counts a thread's context switches with Linux's getrusage(RUSAGE_THREAD)";
#endif
}

// Senders and receivers at once, in several shapes: every value arrives
// exactly once, each receiver sees any one sender's values in the order they
// were sent, and where one receiver takes the values of senders that run one
// after another (one sender; or senders each started by the one before once
// its sends have returned, while the others run) it gets every value in the
// order sent.
TEST(Channel, SendersAndReceiversLoseAndRepeatNothing) {
  struct shape {
    const char* name;
    int senders;
    int receivers;
    std::int64_t per_sender;
    bool chained;  // each sender started by the one before, once its sends have returned
  };
  constexpr std::int64_t stop = -1;
  for (const shape& s : {shape{"one sender, one receiver", 1, 1, 5000, false},
                         shape{"four senders, four receivers", 4, 4, 2500, false},
                         shape{"sixteen chained senders, one receiver", 16, 1, 100, true}}) {
    SCOPED_TRACE(s.name);
    const testing_support::watchdog dog(s.name);
    channels::channel<std::int64_t> ch;
    const auto receivers = static_cast<std::size_t>(s.receivers);
    const auto senders = static_cast<std::size_t>(s.senders);

    std::vector<std::vector<std::int64_t>> received(receivers);
    std::vector<std::thread> receiving;
    receiving.reserve(receivers);
    for (auto& mine : received) {
      receiving.emplace_back([&ch, &mine, &dog] {
        for (std::int64_t v = *ch.receive(); v != stop; v = *ch.receive()) {
          mine.push_back(v);
          dog.advanced();
        }
      });
    }
    std::vector<std::thread> sending(senders);
    std::function<void(std::size_t)> sender = [&](std::size_t k) {
      for (std::int64_t i = 0; i < s.per_sender; ++i) {
        EXPECT_TRUE(ch.send(static_cast<std::int64_t>(k) * s.per_sender + i));
      }
      if (s.chained && k + 1 < senders) {
        sending.at(k + 1) = std::thread(sender, k + 1);
      }
    };
    for (std::size_t k = 0; k < (s.chained ? 1 : senders); ++k) {
      sending.at(k) = std::thread(sender, k);
    }
    testing_support::join_all(sending);  // in order: each chained sender is made before its maker is joined
    for (std::size_t r = 0; r < receivers; ++r) {
      EXPECT_TRUE(ch.send(stop));
    }
    testing_support::join_all(receiving);

    std::vector<int> seen(senders * static_cast<std::size_t>(s.per_sender), 0);
    for (const auto& mine : received) {
      std::vector<std::int64_t> last(senders, -1);
      for (const std::int64_t v : mine) {
        ASSERT_GE(v, 0);
        ASSERT_LT(static_cast<std::size_t>(v), seen.size());
        const auto from = static_cast<std::size_t>(v / s.per_sender);
        EXPECT_GT(v, last[from]) << "a sender's values out of order";
        last[from] = v;
        ++seen[static_cast<std::size_t>(v)];
      }
    }
    for (std::size_t v = 0; v < seen.size(); ++v) {
      ASSERT_EQ(seen[v], 1) << "value " << v;
    }
    if (s.receivers == 1 && (s.senders == 1 || s.chained)) {
      EXPECT_TRUE(std::is_sorted(received[0].begin(), received[0].end())) << "values out of the order sent";
    }
  }
}

// A channel may be destroyed by either party as soon as its own call has
// returned, while the other's call is still returning: here a fresh channel
// for every round trip, deleted at once by the side named. Whichever side
// arrives second completes the hand-off, and the server alternates between
// arriving first and second, so both ways round are reached. A touch of a
// channel after its delete shows under ThreadSanitizer, as a race with the
// delete (AddressSanitizer seldom catches the moment).
TEST(Channel, EitherSideMayDestroyItAsSoonAsItsCallReturns) {
  const testing_support::watchdog dog("round trips on reply channels deleted at once");
  constexpr int round_trips = 5000;
  using reply_channel = channels::channel<int>;
  for (const bool receiver_deletes : {true, false}) {
    SCOPED_TRACE(receiver_deletes ? "the receiver deletes" : "the sender deletes");
    channels::channel<reply_channel*> requests;
    std::thread server([&] {
      for (int i = 0; i < round_trips; ++i) {
        reply_channel* const reply = *requests.receive();
        if (i % 2 == 0) {
          std::this_thread::yield();  // the client is more likely to arrive first
        }
        if (receiver_deletes) {
          EXPECT_TRUE(reply->send(i));
        } else {
          EXPECT_EQ(*reply->receive(), i);
          delete reply;
        }
      }
    });
    for (int i = 0; i < round_trips; ++i) {
      auto* const reply = new reply_channel;
      EXPECT_TRUE(requests.send(reply));
      if (receiver_deletes) {
        EXPECT_EQ(*reply->receive(), i);
        delete reply;
      } else {
        EXPECT_TRUE(reply->send(i));
      }
      dog.advanced();
    }
    server.join();
  }
}

using testing_support::counted_cell;
using testing_support::queue_one_by_one;
using counted_channel = channels::channel<int, std::atomic, counted_cell>;

// Threads that wait are served in the order they arrived: four receivers
// queued one after another get the values sent next in that order, and four
// senders queued so have their values received in that order.
TEST(Channel, WaitersAreServedInTheOrderTheyArrived) {
  constexpr int waiters = 4;
  for (const bool receivers_wait : {true, false}) {
    SCOPED_TRACE(receivers_wait ? "receivers waiting" : "senders waiting");
    const testing_support::watchdog dog("four queued waiters and their counterparts");
    counted_channel ch;
    std::array<int, waiters> got{};
    std::vector<std::thread> queued = queue_one_by_one(waiters, [&](int k) {
      if (receivers_wait) {
        got.at(static_cast<std::size_t>(k)) = *ch.receive();
      } else {
        EXPECT_TRUE(ch.send(k));
      }
    });
    for (int k = 0; k < waiters; ++k) {
      if (receivers_wait) {
        EXPECT_TRUE(ch.send(k));
      } else {
        got.at(static_cast<std::size_t>(k)) = *ch.receive();
      }
    }
    testing_support::join_all(queued);
    EXPECT_EQ(got, (std::array<int, waiters>{0, 1, 2, 3}));
  }
}

// A value that counts the objects of its type made (moves included) and
// destroyed, and the destroyed ones that still held a value.
class tracked {
 public:
  static constexpr int moved_from = -1;
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> values_destroyed{0};

  explicit tracked(int value) : value_(value) { ++made; }
  tracked(tracked&& other) noexcept : value_(std::exchange(other.value_, moved_from)) { ++made; }
  tracked(const tracked&) = delete;
  tracked& operator=(const tracked&) = delete;
  tracked& operator=(tracked&&) = delete;
  ~tracked() {
    ++destroyed;
    if (value_ != moved_from) {
      ++values_destroyed;
    }
  }

  [[nodiscard]] int value() const { return value_; }

 private:
  int value_;
};

// Every object a hand-off makes of the value is destroyed, once, whichever
// side waits; and the value itself is destroyed exactly once, by whoever
// holds it last (here the receiver).
TEST(Channel, EveryValueIsDestroyedExactlyOnce) {
  for (const bool receiver_waits : {true, false}) {
    SCOPED_TRACE(receiver_waits ? "the receiver waiting" : "the sender waiting");
    const testing_support::watchdog dog("one hand-off of a counted value");
    tracked::made = tracked::destroyed = tracked::values_destroyed = 0;
    {
      channels::channel<tracked, std::atomic, counted_cell> ch;
      int got = 0;
      std::vector<std::thread> queued = queue_one_by_one(1, [&](int) {
        if (receiver_waits) {
          got = ch.receive()->value();
        } else {
          EXPECT_TRUE(ch.send(tracked(7)));
        }
      });
      if (receiver_waits) {
        EXPECT_TRUE(ch.send(tracked(7)));
      } else {
        got = ch.receive()->value();
      }
      queued.front().join();
      EXPECT_EQ(got, 7);
    }
    EXPECT_EQ(tracked::destroyed, tracked::made) << "objects made and never destroyed, or destroyed twice";
    EXPECT_EQ(tracked::values_destroyed, 1);
  }
}

// Many more threads than cores, started while the others run: clients send
// requests, each with a channel of its own for the one reply, which the
// client deletes the moment it has the reply; servers take the requests and
// reply. Half the clients are started by the other half, halfway through
// their work. Every client gets its own reply to each request: a request
// lost or taken twice leaves a client waiting for good, or replies on a
// channel already deleted.
TEST(Channel, ManyMoreThreadsThanCores) {
  const testing_support::watchdog dog("32 clients and 16 servers exchanging requests and replies");
  constexpr int servers = 16;
  constexpr int clients = 32;
  constexpr int per_client = 200;
  struct request {
    int value;
    channels::channel<int>* reply;  // null: the server stops
  };
  channels::channel<request> requests;
  std::atomic<int> wrong_replies{0};

  std::vector<std::thread> serving;
  serving.reserve(servers);
  for (int s = 0; s < servers; ++s) {
    serving.emplace_back([&] {
      for (request r = *requests.receive(); r.reply != nullptr; r = *requests.receive()) {
        EXPECT_TRUE(r.reply->send(r.value));
      }
    });
  }
  std::vector<std::thread> asking(clients);
  std::function<void(int)> client = [&](int c) {
    for (int i = 0; i < per_client; ++i) {
      if (i == per_client / 2 && c < clients / 2) {
        asking.at(static_cast<std::size_t>(c) + clients / 2) = std::thread(client, c + clients / 2);
      }
      const int value = c * per_client + i;
      auto* const reply = new channels::channel<int>;
      EXPECT_TRUE(requests.send({value, reply}));
      if (*reply->receive() != value) {
        ++wrong_replies;
      }
      delete reply;
      dog.advanced();
    }
  };
  for (int c = 0; c < clients / 2; ++c) {
    asking.at(static_cast<std::size_t>(c)) = std::thread(client, c);
  }
  testing_support::join_all(asking);  // in order: each second-half thread is made before its maker is joined
  for (int s = 0; s < servers; ++s) {
    EXPECT_TRUE(requests.send({0, nullptr}));
  }
  testing_support::join_all(serving);
  EXPECT_EQ(wrong_replies, 0);
}

}  // namespace
