#include "platform/channel.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <ctime>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cell.h"
#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;

// Must compile: a channel can live in static storage, built before any thread
// starts and never destroyed.
[[maybe_unused]] constinit platform::channel<std::string> static_channel;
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

// Runs `blocked` on a thread of its own, checks that it is still waiting a
// while later, then runs `release` and checks that `blocked` returns.
void expect_blocks_until(const std::function<void()>& blocked, const std::function<void()>& release) {
  const testing_support::watchdog dog("a send or receive whose counterpart came");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    blocked();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "returned with no counterpart";
  release();
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(Channel, SendWaitsForAReceive) {
  platform::channel<int> ch;
  int got = 0;
  expect_blocks_until([&] { ch.send(7); }, [&] { got = ch.receive(); });
  EXPECT_EQ(got, 7);
}

TEST(Channel, ReceiveWaitsForASend) {
  platform::channel<int> ch;
  int got = 0;
  expect_blocks_until([&] { got = ch.receive(); }, [&] { ch.send(7); });
  EXPECT_EQ(got, 7);
}

// A waiting thread sleeps: a spinning wait would burn the whole 200 ms.
TEST(Channel, ParkedReceiverBurnsNoCpu) {
  const testing_support::watchdog dog("a receiver whose sender came after 200 ms");
  platform::channel<int> ch;
  std::chrono::nanoseconds burned{};
  std::thread receiver([&] {
    const auto start = thread_cpu_time();
    EXPECT_EQ(ch.receive(), 1);
    burned = thread_cpu_time() - start;
  });
  std::this_thread::sleep_for(200ms);
  ch.send(1);
  receiver.join();
  EXPECT_LT(burned, 20ms);
}

#ifdef __linux__
// Runs the calling thread on `cpu` only; returns whether it could.
bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Times the calling thread has been switched out while it could have run on.
std::int64_t involuntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;  // NOLINT(cppcoreguidelines-pro-type-union-access): glibc's own layout
}
#endif

// A waiter whose core is busy with another thread sleeps soon: every yield
// of its busy-wait hands that thread the core for a time slice, and a waiter
// that kept yielding would be switched out again and again for the whole
// 100 ms its counterpart takes to come.
TEST(Channel, WaiterBesideABusyThreadSleepsSoon) {
#ifdef __linux__
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread changes the environment
  if (const char* emulated = std::getenv("UNIT_EMULATED");
      emulated != nullptr && emulated == std::string("1")) {
    GTEST_SKIP() << "an emulator's threads are scheduled with its own work in between, so their switches "
                    "say nothing of the waiter's";
  }
  const testing_support::watchdog dog("a waiter pinned beside a busy thread");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
    GTEST_SKIP() << "needs two CPUs to run on, one for the waiter and a busy thread, one for its counterpart";
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpus.push_back(cpu);
    }
  }
  const int shared = cpus[0];
  if (!pin_to(cpus[1])) {
    GTEST_SKIP() << "cannot set a thread's CPU affinity here";
  }

  // The busy thread says whether it could pin itself before it spins.
  enum class start { pending, pinned, unpinned };
  std::atomic<start> busy_start{start::pending};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    busy_start = pin_to(shared) ? start::pinned : start::unpinned;
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (busy_start == start::pending) {
    std::this_thread::yield();
  }

  platform::channel<int> ch;
  bool waiter_pinned = false;
  std::int64_t switches = 0;
  std::thread waiter([&] {
    waiter_pinned = pin_to(shared);
    const std::int64_t before = involuntary_switches();
    EXPECT_EQ(ch.receive(), 1);
    switches = involuntary_switches() - before;
  });
  std::this_thread::sleep_for(100ms);
  ch.send(1);
  waiter.join();
  stop = true;
  busy.join();
  sched_setaffinity(0, sizeof allowed, &allowed);
  if (busy_start == start::unpinned || !waiter_pinned) {
    GTEST_SKIP() << "cannot set a thread's CPU affinity here";
  }
  EXPECT_LE(switches, 6) << "times the waiter was switched out while it could have run";
#else
  GTEST_SKIP() << "counts a thread's context switches with Linux's getrusage(RUSAGE_THREAD)";
#endif
}

TEST(Channel, OneSendersValuesArriveInOrder) {
  const testing_support::watchdog dog("one sender handing one receiver 5,000 values");
  constexpr int count = 5000;
  platform::channel<int> ch;
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      ch.send(i);
    }
  });
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(ch.receive(), i);
    dog.advanced();
  }
  sender.join();
}

// Several senders and receivers at once: every value arrives exactly once,
// and each receiver sees any one sender's values in the order they were sent.
TEST(Channel, ManySendersAndReceiversLoseAndRepeatNothing) {
  constexpr int senders = 4;
  constexpr int receivers = 4;
  constexpr std::int64_t per_sender = 2500;
  constexpr std::int64_t stop = -1;
  const testing_support::watchdog dog("four senders and four receivers on one channel");
  platform::channel<std::int64_t> ch;

  std::vector<std::vector<std::int64_t>> received(receivers);
  std::vector<std::thread> threads;
  threads.reserve(receivers + senders);
  for (auto& mine : received) {
    threads.emplace_back([&ch, &mine, &dog] {
      for (std::int64_t v = ch.receive(); v != stop; v = ch.receive()) {
        mine.push_back(v);
        dog.advanced();
      }
    });
  }
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&ch, s] {
      for (std::int64_t i = 0; i < per_sender; ++i) {
        ch.send(s * per_sender + i);
      }
    });
  }
  for (std::size_t t = receivers; t < threads.size(); ++t) {
    threads[t].join();
  }
  for (int r = 0; r < receivers; ++r) {
    ch.send(stop);
  }
  for (int r = 0; r < receivers; ++r) {
    threads[static_cast<std::size_t>(r)].join();
  }

  std::vector<int> seen(senders * per_sender, 0);
  for (const auto& mine : received) {
    std::vector<std::int64_t> last(senders, -1);
    for (const std::int64_t v : mine) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, senders * per_sender);
      const auto s = static_cast<std::size_t>(v / per_sender);
      EXPECT_GT(v, last[s]) << "a sender's values out of order";
      last[s] = v;
      ++seen[static_cast<std::size_t>(v)];
    }
  }
  for (std::size_t v = 0; v < seen.size(); ++v) {
    ASSERT_EQ(seen[v], 1) << "value " << v;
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
  using reply_channel = platform::channel<int>;
  for (const bool receiver_deletes : {true, false}) {
    SCOPED_TRACE(receiver_deletes ? "the receiver deletes" : "the sender deletes");
    platform::channel<reply_channel*> requests;
    std::thread server([&] {
      for (int i = 0; i < round_trips; ++i) {
        reply_channel* const reply = requests.receive();
        if (i % 2 == 0) {
          std::this_thread::yield();  // the client is more likely to arrive first
        }
        if (receiver_deletes) {
          reply->send(i);
        } else {
          EXPECT_EQ(reply->receive(), i);
          delete reply;
        }
      }
    });
    for (int i = 0; i < round_trips; ++i) {
      auto* const reply = new reply_channel;
      requests.send(reply);
      if (receiver_deletes) {
        EXPECT_EQ(reply->receive(), i);
        delete reply;
      } else {
        reply->send(i);
      }
      dog.advanced();
    }
    server.join();
  }
}

// Waiters made so far by channels built on counted_cell.
std::atomic<int> waiters_made{0};

// A cell that counts the waiters made with it. A channel makes a waiter under
// its lock just before it queues a thread that must wait, so once the count
// has gone up, that thread is in the queue.
template <class T>
class counted_cell : public platform::cell<T> {
 public:
  counted_cell() { waiters_made.fetch_add(1); }
  explicit counted_cell(T value) : platform::cell<T>(std::move(value)) { waiters_made.fetch_add(1); }
};

using counted_channel = platform::channel<int, std::atomic, counted_cell>;

// Starts `call(k)` for k from 0 to `count` - 1, each on a thread of its own
// and each only once the one before is queued on the channel.
std::vector<std::thread> queue_one_by_one(int count, const std::function<void(int)>& call) {
  waiters_made = 0;
  std::vector<std::thread> queued;
  for (int k = 0; k < count; ++k) {
    queued.emplace_back(call, k);
    while (waiters_made.load() != k + 1) {
      std::this_thread::yield();
    }
  }
  return queued;
}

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
        got.at(static_cast<std::size_t>(k)) = ch.receive();
      } else {
        ch.send(k);
      }
    });
    for (int k = 0; k < waiters; ++k) {
      if (receivers_wait) {
        ch.send(k);
      } else {
        got.at(static_cast<std::size_t>(k)) = ch.receive();
      }
    }
    for (std::thread& q : queued) {
      q.join();
    }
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
      platform::channel<tracked, std::atomic, counted_cell> ch;
      int got = 0;
      std::vector<std::thread> queued = queue_one_by_one(1, [&](int) {
        if (receiver_waits) {
          got = ch.receive().value();
        } else {
          ch.send(tracked(7));
        }
      });
      if (receiver_waits) {
        ch.send(tracked(7));
      } else {
        got = ch.receive().value();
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
    platform::channel<int>* reply;  // null: the server stops
  };
  platform::channel<request> requests;
  std::atomic<int> wrong_replies{0};

  std::vector<std::thread> serving;
  serving.reserve(servers);
  for (int s = 0; s < servers; ++s) {
    serving.emplace_back([&] {
      for (request r = requests.receive(); r.reply != nullptr; r = requests.receive()) {
        r.reply->send(r.value);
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
      auto* const reply = new platform::channel<int>;
      requests.send({value, reply});
      if (reply->receive() != value) {
        ++wrong_replies;
      }
      delete reply;
      dog.advanced();
    }
  };
  for (int c = 0; c < clients / 2; ++c) {
    asking.at(static_cast<std::size_t>(c)) = std::thread(client, c);
  }
  for (std::thread& a : asking) {  // each second-half thread is made before its maker is joined
    a.join();
  }
  for (int s = 0; s < servers; ++s) {
    requests.send({0, nullptr});
  }
  for (std::thread& s : serving) {
    s.join();
  }
  EXPECT_EQ(wrong_replies, 0);
}

// Values sent by threads chained one after another (each thread started by
// the one before, once that one's sends have returned) arrive in that order.
TEST(Channel, OrderHoldsAcrossAChainOfThreads) {
  const testing_support::watchdog dog("a chain of 16 senders and one receiver");
  constexpr int links = 16;
  constexpr int per_link = 100;
  platform::channel<int> ch;
  std::vector<std::thread> chain(links);
  std::function<void(int)> link = [&](int k) {
    for (int i = 0; i < per_link; ++i) {
      ch.send(k * per_link + i);
    }
    if (k + 1 < links) {
      chain.at(static_cast<std::size_t>(k) + 1) = std::thread(link, k + 1);
    }
  };
  chain.front() = std::thread(link, 0);
  int out_of_order = 0;
  for (int v = 0; v < links * per_link; ++v) {
    if (ch.receive() != v) {
      ++out_of_order;
    }
    dog.advanced();
  }
  for (std::thread& l : chain) {
    l.join();
  }
  EXPECT_EQ(out_of_order, 0);
}

TEST(Channel, MoveOnlyValuePasses) {
  platform::channel<std::unique_ptr<int>> ch;
  std::thread sender([&] { ch.send(std::make_unique<int>(42)); });
  const std::unique_ptr<int> got = ch.receive();
  sender.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 42);
}

}  // namespace
