// Coroutines on the channel threads use: a pipeline of tasks on one loop,
// threads and coroutines handing values to each other both ways, one queue
// served in order whichever kind of waiter is in it, close ending waiting
// coroutines, a reply channel destroyed as soon as its receive resumes, and
// another scheduler plugged in through post alone.
#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/loop.h>
#include <channels/task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "unit/detached.h"
#include "unit/queued.h"
#include "unit/watchdog.h"

namespace {

using channels::status;
using channels::task;
using numbers = channels::channel<int>;

// Sends 1 to `count` on `out`, then closes it.
task produce(numbers& out, int count) {
  for (int n = 1; n <= count; ++n) {
    EXPECT_TRUE(co_await out.async_send(n));
  }
  out.close();
}

// Sends on `out` the square of each number received on `in`, until `in` is
// closed; then closes `out`.
task square(numbers& in, numbers& out) {
  for (;;) {
    channels::result<int> n = co_await in.async_receive();
    if (!n) {
      EXPECT_EQ(n.state(), status::closed);
      break;
    }
    EXPECT_TRUE(co_await out.async_send(*n * *n));
  }
  out.close();
}

// Adds up what `in` brings until it is closed, and records on which threads
// it ran.
task add_up(numbers& in, std::int64_t& sum, std::vector<std::thread::id>& ran_on) {
  ran_on.push_back(std::this_thread::get_id());
  while (channels::result<int> n = co_await in.async_receive()) {
    sum += *n;
    ran_on.push_back(std::this_thread::get_id());
  }
}

// Three tasks on one loop hand every value along, in order, on the loop's
// thread alone, and run() returns once all three have ended.
TEST(Coroutine, PipelineOnOneLoop) {
  const testing_support::watchdog dog("a pipeline of three tasks on one loop");
  constexpr int count = 10000;
  channels::loop loop;
  numbers first;
  numbers second;
  std::int64_t sum = 0;
  std::vector<std::thread::id> ran_on;
  spawn(loop, add_up(second, sum, ran_on));
  spawn(loop, square(first, second));
  spawn(loop, produce(first, count));
  loop.run();
  std::int64_t want = 0;
  for (std::int64_t n = 1; n <= count; ++n) {
    want += n * n;
  }
  EXPECT_EQ(sum, want);
  ASSERT_EQ(ran_on.size(), std::size_t{count} + 1) << "the sum's task did not resume once per value";
  for (const std::thread::id id : ran_on) {
    ASSERT_EQ(id, std::this_thread::get_id()) << "a task resumed off its loop's thread";
  }
}

// Receives `count` values from `in`, each the one before plus one, and sends
// each back, doubled, on `out`.
task echo(numbers& in, numbers& out, int count) {
  for (int k = 0; k < count; ++k) {
    channels::result<int> got = co_await in.async_receive();
    EXPECT_TRUE(got);
    EXPECT_EQ(*got, k);
    EXPECT_TRUE(co_await out.async_send(2 * *got));
  }
}

// A thread sends to a coroutine and receives its reply, round after round:
// values pass both ways, with the loop on a thread of its own, asleep
// whenever the coroutine waits.
TEST(Coroutine, ThreadsAndCoroutinesHandOffBothWays) {
  const testing_support::watchdog dog("a thread and a coroutine echoing values");
  constexpr int count = 20000;
  channels::loop loop;
  numbers to;
  numbers from;
  spawn(loop, echo(to, from, count));
  std::thread runs([&loop] { loop.run(); });
  for (int k = 0; k < count; ++k) {
    ASSERT_TRUE(to.send(k));
    channels::result<int> back = from.receive();
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, 2 * k);
  }
  runs.join();
}

using counted = channels::channel<int, std::atomic, testing_support::counted_cell>;

// Sends `value` on `ch`, expecting it to pass.
task send_one(counted& ch, int value) { EXPECT_TRUE(co_await ch.async_send(value)); }

// Receives one value into `got`.
task receive_one(counted& ch, std::optional<int>& got) {
  channels::result<int> r = co_await ch.async_receive();
  if (r) {
    got = *r;
  }
}

// One queue, served in the order its waiters came, whether each is a thread
// or a coroutine: for senders and for receivers, a coroutine queued first
// and a thread queued after it, then a thread and a coroutine.
TEST(Coroutine, ThreadsAndCoroutinesQueueInOneOrder) {
  const testing_support::watchdog dog("threads and coroutines queued on one channel");
  for (const bool coroutine_first : {true, false}) {
    SCOPED_TRACE(coroutine_first ? "the coroutine queued first" : "the thread queued first");
    {
      SCOPED_TRACE("senders");
      channels::loop loop;
      counted ch;
      testing_support::waiters_made = 0;
      std::thread sender;
      const int coroutine_value = coroutine_first ? 0 : 1;
      const auto queue_thread = [&] {
        const int before = testing_support::waiters_made.load();
        sender = std::thread([&ch, coroutine_first] { EXPECT_TRUE(ch.send(coroutine_first ? 1 : 0)); });
        while (testing_support::waiters_made.load() == before) {
          std::this_thread::yield();
        }
      };
      if (!coroutine_first) {
        queue_thread();
      }
      spawn(loop, send_one(ch, coroutine_value));
      loop.poll();  // the coroutine runs until it is queued and suspends
      if (coroutine_first) {
        queue_thread();
      }
      for (int want = 0; want < 2; ++want) {
        channels::result<int> got = ch.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want) << "served out of order";
      }
      sender.join();
      loop.run();
    }
    {
      SCOPED_TRACE("receivers");
      channels::loop loop;
      counted ch;
      testing_support::waiters_made = 0;
      std::optional<int> by_thread;
      std::optional<int> by_coroutine;
      std::thread receiver;
      const auto queue_thread = [&] {
        const int before = testing_support::waiters_made.load();
        receiver = std::thread([&ch, &by_thread] {
          channels::result<int> r = ch.receive();
          if (r) {
            by_thread = *r;
          }
        });
        while (testing_support::waiters_made.load() == before) {
          std::this_thread::yield();
        }
      };
      if (!coroutine_first) {
        queue_thread();
      }
      spawn(loop, receive_one(ch, by_coroutine));
      loop.poll();
      if (coroutine_first) {
        queue_thread();
      }
      ASSERT_TRUE(ch.send(0));
      ASSERT_TRUE(ch.send(1));
      receiver.join();
      loop.run();
      EXPECT_EQ(by_coroutine, coroutine_first ? 0 : 1) << "served out of order";
      EXPECT_EQ(by_thread, coroutine_first ? 1 : 0) << "served out of order";
    }
  }
}

// Records what a send to a channel that is closed while it waits returns.
task send_until_closed(numbers& ch, int value, std::optional<channels::result<int>>& got) {
  got.emplace(co_await ch.async_send(value));
}

// Records what a receive from a channel that is closed while it waits returns.
task receive_until_closed(numbers& ch, std::optional<channels::result<int>>& got) {
  got.emplace(co_await ch.async_receive());
}

// A close ends every coroutine waiting on the channel, from another thread:
// each sender resumes with closed and its own value back, each receiver with
// closed and none; and a coroutine that comes after the close goes on at once.
TEST(Coroutine, CloseEndsWaitingCoroutines) {
  const testing_support::watchdog dog("coroutines waiting on a channel that is closed");
  for (const bool senders : {true, false}) {
    SCOPED_TRACE(senders ? "senders" : "receivers");
    channels::loop loop;
    numbers ch;
    std::vector<std::optional<channels::result<int>>> got(3);
    for (int k = 0; k < 3; ++k) {
      const auto i = static_cast<std::size_t>(k);
      spawn(loop, senders ? send_until_closed(ch, k, got[i]) : receive_until_closed(ch, got[i]));
    }
    loop.poll();
    for (const auto& g : got) {
      ASSERT_FALSE(g.has_value()) << "a coroutine went on with nothing to meet";
    }
    std::thread([&ch] { ch.close(); }).join();
    loop.run();
    for (int k = 0; k < 3; ++k) {
      const auto& g = got[static_cast<std::size_t>(k)];
      ASSERT_TRUE(g.has_value()) << "waiter " << k << " never resumed";
      EXPECT_EQ(g->state(), status::closed);
      ASSERT_EQ(g->has_value(), senders) << "waiter " << k;
      if (senders) {
        EXPECT_EQ(**g, k) << "a sender got back a value not its own";
      }
    }
    std::optional<channels::result<int>> late;
    spawn(loop, receive_until_closed(ch, late));
    loop.run();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->state(), status::closed);
  }
}

// A request: a number, and the channel to send its reply on.
struct request {
  int number;
  numbers* reply;
};

// Asks `server` for `rounds` replies, each on a reply channel of its own
// that it deletes as soon as its receive resumes.
task ask(channels::channel<request>& server, int rounds, int& right) {
  for (int k = 0; k < rounds; ++k) {
    auto reply = std::make_unique<numbers>();
    EXPECT_TRUE(co_await server.async_send(request{k, reply.get()}));
    channels::result<int> got = co_await reply->async_receive();
    reply.reset();  // the server's send may still be returning
    right += got && *got == k + 1 ? 1 : 0;
  }
}

// The server's post is its last touch of the reply channel: a coroutine
// deletes the channel the moment its receive resumes (under a sanitizer, a
// touch after the post would show).
TEST(Coroutine, MayDestroyAReplyChannelAsSoonAsItResumes) {
  const testing_support::watchdog dog("coroutines deleting reply channels a thread replied on");
  constexpr int clients = 4;
  constexpr int rounds = 2000;
  channels::loop loop;
  channels::channel<request> server;
  int right = 0;
  for (int c = 0; c < clients; ++c) {
    spawn(loop, ask(server, rounds, right));
  }
  std::thread serves([&server] {
    for (channels::result<request> r = server.receive(); r; r = server.receive()) {
      EXPECT_TRUE(r->reply->send(r->number + 1));
    }
  });
  loop.run();
  server.close();
  serves.join();
  EXPECT_EQ(right, clients * rounds);
}

// Another scheduler, as a user's might be: a queue of coroutines that a
// thread of its own resumes, plugged in through post alone.
class other_scheduler {
 public:
  other_scheduler() : thread_([this] { work(); }) {}
  other_scheduler(const other_scheduler&) = delete;
  other_scheduler& operator=(const other_scheduler&) = delete;
  ~other_scheduler() {
    {
      const std::lock_guard held(lock_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void post(std::coroutine_handle<> h) noexcept {
    {
      const std::lock_guard held(lock_);
      queue_.push_back(h);
    }
    ready_.notify_one();
  }

  [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

 private:
  void work() {
    std::unique_lock held(lock_);
    for (;;) {
      ready_.wait(held, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      const std::coroutine_handle<> h = queue_.front();
      queue_.pop_front();
      held.unlock();
      h.resume();
      held.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::coroutine_handle<>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};
static_assert(channels::executor<other_scheduler>);

// Receives one value on `ch`, resumed through `on`, and reports it and the
// thread it resumed on.
testing_support::detached receive_through(numbers& ch, other_scheduler& on, numbers& report,
                                          std::atomic<bool>& on_its_thread) {
  channels::result<int> got = co_await ch.async_receive(on);
  on_its_thread = std::this_thread::get_id() == on.id();
  EXPECT_TRUE(co_await report.async_send(got ? *got : -1, on));
}

// A coroutine of another kind (detached, which names no executor), with the
// executor given to each call: it resumes on that scheduler's thread.
TEST(Coroutine, AnotherSchedulerThroughPostAlone) {
  const testing_support::watchdog dog("a coroutine resumed by another scheduler");
  other_scheduler scheduler;
  numbers ch;
  numbers report;
  std::atomic<bool> on_its_thread{false};
  receive_through(ch, scheduler, report, on_its_thread);  // runs until it waits for a value
  ASSERT_TRUE(ch.send(42));
  channels::result<int> got = report.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  EXPECT_TRUE(on_its_thread.load()) << "resumed off the scheduler's thread";
}

// A coroutine its owner may destroy while it is suspended.
struct owned {
  struct promise_type {
    owned get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // Members, not static: the compiler calls them on the promise, and
    // clang-tidy takes a static one reached so for a mistake.
    // NOLINTBEGIN(readability-convert-member-functions-to-static,modernize-use-nodiscard)
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
    // NOLINTEND(readability-convert-member-functions-to-static,modernize-use-nodiscard)
  };
  std::coroutine_handle<promise_type> handle;
};

// Receives once on `ch`, resumed through `on`.
owned receive_once(numbers& ch, other_scheduler& on) { (void)co_await ch.async_receive(on); }

// A coroutine destroyed while it waits in a channel ends the process with a
// message, rather than leave a waiter in the queue that a counterpart would
// meet in freed memory; one destroyed after its receive resumed does not.
TEST(CoroutineDeathTest, DestroyedWhileWaitingEndsTheProcess) {
  EXPECT_DEATH(
      {
        other_scheduler scheduler;
        numbers ch;
        const owned waiting = receive_once(ch, scheduler);
        waiting.handle.destroy();
      },
      "a coroutine was destroyed while it waited in a channel");
  numbers ch;
  owned served{};
  {
    other_scheduler scheduler;
    served = receive_once(ch, scheduler);
    EXPECT_TRUE(ch.send(1));
  }  // the scheduler's thread has run the coroutine to its end, and stopped
  ASSERT_TRUE(served.handle.done());
  served.handle.destroy();
}

}  // namespace
