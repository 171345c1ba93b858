// Coroutines on the channel threads use. First a pipeline of three tasks on
// one loop, on one thread: a producer, a squarer and a printer. Then a
// thread hands jobs to four worker tasks whose loop runs on a thread of its
// own: each send returns once a worker has taken the job, and a close ends
// the workers. Last, a task watches two channels with a select that gives
// up after a while: readings to add up, and a channel whose close tells it
// to stop.
#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/loop.h>
#include <channels/task.h>

#include <channels/select.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

channels::task produce(channels::channel<int>& out) {
  for (int n = 1; n <= 5; ++n) {
    (void)co_await out.async_send(n);
  }
  out.close();
}

channels::task square(channels::channel<int>& in, channels::channel<int>& out) {
  while (channels::result<int> n = co_await in.async_receive()) {
    (void)co_await out.async_send(*n * *n);
  }
  out.close();
}

channels::task print(channels::channel<int>& in, int& sum) {
  while (channels::result<int> n = co_await in.async_receive()) {
    std::printf("%d\n", *n);
    sum += *n;
  }
}

// Takes jobs until the channel is closed; each job is a number to add up.
channels::task work(channels::channel<int>& jobs, int& done) {
  while (channels::result<int> job = co_await jobs.async_receive()) {
    done += *job;  // every worker runs on the loop's one thread
  }
}

// Adds up readings until `stop` is closed, saying when none has come for a
// while.
channels::task watch(channels::channel<int>& readings, channels::channel<int>& stop, int& total) {
  using namespace std::chrono_literals;
  for (;;) {
    auto next = readings.receiving();
    auto halt = stop.receiving();
    const channels::selected s = co_await channels::async_select_for(20ms, next, halt);
    if (s.index == 0) {
      total += *next;
    } else if (s.index == 1) {
      break;  // stop was closed
    } else {
      std::printf("no reading for 20 ms\n");
    }
  }
}

}  // namespace

int main() {
  channels::channel<int> numbers;
  channels::channel<int> squares;
  channels::loop loop;
  int sum = 0;
  spawn(loop, print(squares, sum));
  spawn(loop, square(numbers, squares));
  spawn(loop, produce(numbers));
  loop.run();  // returns once all three have ended
  std::printf("sum of squares: %d\n", sum);

  channels::channel<int> jobs;
  channels::loop workers;
  int done = 0;
  for (int k = 0; k < 4; ++k) {
    spawn(workers, work(jobs, done));
  }
  std::thread runs([&workers] { workers.run(); });
  for (int job = 1; job <= 100; ++job) {
    (void)jobs.send(job);  // waits for a free worker
  }
  jobs.close();
  runs.join();
  std::printf("jobs done: %d\n", done);

  channels::channel<int> readings;
  channels::channel<int> stop;
  channels::loop watching;
  int total = 0;
  spawn(watching, watch(readings, stop, total));
  std::thread watcher([&watching] { watching.run(); });
  for (int reading = 1; reading <= 3; ++reading) {
    (void)readings.send(reading);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the watcher times out meanwhile
  stop.close();
  watcher.join();
  std::printf("readings summed: %d\n", total);
  return sum == 55 && done == 5050 && total == 6 ? 0 : 1;
}
