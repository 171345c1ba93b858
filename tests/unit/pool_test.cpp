// The multi-thread executor: tasks on a pool hand values to each other and
// join() waits for them all, run on the workers alone, and a worker asleep
// wakes for a post from a thread; a worker that is held
// up has its queue stolen but never its slot; and two tasks handing values
// back and forth through a worker's slot keep waiting neither the worker's
// own queue nor the posts from outside the pool.
#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/pool.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "unit/watchdog.h"

namespace {

using channels::pool_task;
using numbers = channels::channel<int>;

// The threads that tasks ran on.
struct ran_on {
  std::mutex lock;
  std::set<std::thread::id> threads;
  void here() {
    const std::lock_guard held(lock);
    threads.insert(std::this_thread::get_id());
  }
};

pool_task produce(numbers& out, int count) {
  for (int n = 1; n <= count; ++n) {
    EXPECT_TRUE(co_await out.async_send(n));
  }
  out.close();
}

// Squares what `in` brings onto `out`; the last of the squarers to end
// (`left` counts them) closes `out`.
pool_task square(numbers& in, numbers& out, std::atomic<int>& left, ran_on& where) {
  while (channels::result<int> n = co_await in.async_receive()) {
    where.here();
    EXPECT_TRUE(co_await out.async_send(*n * *n));
  }
  if (left.fetch_sub(1) == 1) {
    out.close();
  }
}

pool_task add_up(numbers& in, std::atomic<std::int64_t>& sum, ran_on& where) {
  while (channels::result<int> n = co_await in.async_receive()) {
    where.here();
    sum += *n;
  }
}

// A producer, four squarers and two summers on a pool of two workers: every
// value passes once, join() returns once every task has ended, and no task
// ran on the joining thread.
TEST(Pool, RunsEveryTaskAndJoins) {
  const testing_support::watchdog dog("a pipeline of tasks on a pool");
  constexpr int count = 20000;
  constexpr int squarers = 4;
  numbers first;
  numbers second;
  std::atomic<int> left{squarers};
  std::atomic<std::int64_t> sum{0};
  ran_on where;
  {
    channels::pool workers(2);
    spawn(workers, produce(first, count));
    for (int k = 0; k < squarers; ++k) {
      spawn(workers, square(first, second, left, where));
    }
    for (int k = 0; k < 2; ++k) {
      spawn(workers, add_up(second, sum, where));
    }
    workers.join();
  }
  std::int64_t want = 0;
  for (std::int64_t n = 1; n <= count; ++n) {
    want += n * n;
  }
  EXPECT_EQ(sum.load(), want);
  EXPECT_EQ(where.threads.count(std::this_thread::get_id()), 0U) << "a task ran on the joining thread";
  EXPECT_FALSE(where.threads.empty());
}

// Receives one value on `ch` into `got`.
pool_task receive_one(numbers& ch, int& got) {
  const channels::result<int> r = co_await ch.async_receive();
  got = r ? *r : -1;
}

// Tasks that wait for a thread's sends, each some milliseconds after the one
// before, long after the workers have gone to sleep: each send's post wakes
// a worker, and join() returns only once every task has its value.
TEST(Pool, JoinWaitsForTasksThatWaitOnThreads) {
  const testing_support::watchdog dog("a pool's tasks waiting on a thread's sends");
  constexpr int tasks = 3;
  numbers ch;
  std::array<int, tasks> got{};
  channels::pool workers(2);
  for (int& g : got) {
    spawn(workers, receive_one(ch, g));
  }
  std::thread sender([&ch] {
    for (int k = 1; k <= tasks; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(ch.send(k));
    }
  });
  workers.join();
  int sum = 0;
  for (const int g : got) {
    EXPECT_GT(g, 0) << "join() returned before a task had its value";
    sum += g;
  }
  EXPECT_EQ(sum, 6);
  sender.join();
}

// Tells `report` its name, having noted whether the gate was open by then.
pool_task tell(numbers& report, int name, const std::atomic<bool>& opened, bool& after_opening) {
  after_opening = opened.load();
  (void)report.send(name);  // a thread's send, from a worker: the test's thread receives it
  co_return;
}

// From one worker, spawns x and then y, and then holds the worker up until
// the gate opens: y takes the worker's slot, and x, moved from there, waits
// in its queue.
pool_task spawn_both_then_block(channels::pool& on, pool_task x, pool_task y, numbers& gate) {
  spawn(on, std::move(x));
  spawn(on, std::move(y));
  (void)gate.receive();  // a thread's receive: the worker blocks
  co_return;
}

// A worker held up with a task in its queue and one in its slot: the other
// worker steals the queue's and runs it while the first is held up; the
// slot's runs only once its own worker is free.
TEST(Pool, AHeldUpWorkersQueueIsStolenButNotItsSlot) {
  const testing_support::watchdog dog("a pool's worker held up with work in its queue");
  numbers gate;
  numbers report;
  std::atomic<bool> opened{false};
  bool x_after = true;
  bool y_after = false;
  channels::pool workers(2);
  spawn(workers, spawn_both_then_block(workers, tell(report, 1, opened, x_after),
                                       tell(report, 2, opened, y_after), gate));
  EXPECT_EQ(*report.receive(), 1) << "the queue's task did not run while its worker was held up";
  opened = true;
  ASSERT_TRUE(gate.send(0));
  EXPECT_EQ(*report.receive(), 2);
  workers.join();
  EXPECT_FALSE(x_after) << "the queue's task was not stolen: it waited for its worker";
  EXPECT_TRUE(y_after) << "the slot's task ran on another worker";
}

// Two tasks handing values back and forth on `ch` until it is closed; each
// hand-off posts the other into the worker's slot. `handed` counts them.
// (Each result is named: GCC 12 builds a coroutine whose loop condition is
// a bare co_await into one that does nothing when resumed.)
pool_task ping(numbers& ch) {
  for (;;) {
    const channels::result<int> sent = co_await ch.async_send(1);
    if (!sent) {
      break;
    }
  }
}
pool_task pong(numbers& ch, std::atomic<int>& handed) {
  while (const channels::result<int> got = co_await ch.async_receive()) {
    ++handed;
  }
}

// Closes `ch`.
pool_task closer(numbers& ch) {
  ch.close();
  co_return;
}

// From the pool's one worker: pong takes the slot, then the closer, moving
// pong to the queue, then ping, moving the closer behind pong. Ping and pong
// then hand values back and forth through the slot while the closer waits
// in the queue.
pool_task start_ping_pong_before_closer(channels::pool& on, numbers& ch, std::atomic<int>& handed) {
  spawn(on, pong(ch, handed));
  spawn(on, closer(ch));
  spawn(on, ping(ch));
  co_return;
}

// Two tasks handing values back and forth through the slot of a pool's one
// worker let a task waiting in its queue run, which ends them: join()
// returns. (Were the slot run without end, the test would hang until its
// watchdog ended it.)
TEST(Pool, APingPongInTheSlotLetsTheQueueRun) {
  const testing_support::watchdog dog("a pool's queue behind a ping-pong in its slot");
  numbers ch;
  std::atomic<int> handed{0};
  channels::pool workers(1);
  spawn(workers, start_ping_pong_before_closer(workers, ch, handed));
  workers.join();
  EXPECT_GT(handed.load(), 0) << "the ping-pong never ran: the closer came first";
}

// The same with the closer posted from outside the pool while the ping-pong
// runs: it runs, and join() returns.
TEST(Pool, APingPongInTheSlotLetsPostsFromOutsideRun) {
  const testing_support::watchdog dog("posts from outside a pool beside a ping-pong in its slot");
  numbers ch;
  std::atomic<int> handed{0};
  channels::pool workers(1);
  spawn(workers, pong(ch, handed));
  spawn(workers, ping(ch));
  while (handed.load() < 100) {
    std::this_thread::yield();
  }
  spawn(workers, closer(ch));
  workers.join();
}

}  // namespace
