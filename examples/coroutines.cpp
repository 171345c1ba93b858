// Coroutines on the channel threads use. First a pipeline of three tasks on
// one loop, on one thread: a producer, a squarer and a printer. Then a
// thread hands jobs to four worker tasks whose loop runs on a thread of its
// own: each send returns once a worker has taken the job, and a close ends
// the workers.
#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/loop.h>
#include <channels/task.h>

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
  return sum == 55 && done == 5050 ? 0 : 1;
}
