// Boost.Asio's io_context as the executor of coroutines that wait in a
// channel: the adapter is post alone, as any scheduler's would be.
#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/executor.h>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <coroutine>
#include <thread>

#include "unit/detached.h"
#include "unit/watchdog.h"

namespace {

// Resumes coroutines on the threads that run an io_context. Asio's post
// allocates the handler; running out of memory there ends the process, as
// post must not throw.
class asio_executor {
 public:
  explicit asio_executor(boost::asio::io_context& context) : context_(context) {}

  void post(std::coroutine_handle<> h) noexcept {
    boost::asio::post(context_, [h] { h.resume(); });
  }

 private:
  boost::asio::io_context& context_;
};
static_assert(channels::executor<asio_executor>);

using numbers = channels::channel<int>;

// Receives `count` values on `in`, each the one before plus one, and sends
// each back, doubled, on `out`; counts the resumptions that were not on the
// io_context's thread.
testing_support::detached echo(numbers& in, numbers& out, int count, asio_executor& on,
                               std::thread::id context, int& off_thread) {
  for (int k = 0; k < count; ++k) {
    channels::result<int> got = co_await in.async_receive(on);
    off_thread += std::this_thread::get_id() == context ? 0 : 1;
    EXPECT_TRUE(got);
    EXPECT_EQ(*got, k);
    EXPECT_TRUE(co_await out.async_send(2 * *got, on));
    off_thread += std::this_thread::get_id() == context ? 0 : 1;
  }
}

// A thread and a coroutine that Asio resumes hand values both ways: every
// value passes, and after its first wait the coroutine runs on the
// io_context's thread alone.
TEST(AsioAdapter, ResumesOnTheContextsThread) {
  const testing_support::watchdog dog("a coroutine resumed by Boost.Asio");
  constexpr int count = 10000;
  boost::asio::io_context context;
  auto busy = boost::asio::make_work_guard(context);
  std::thread runs([&context] { context.run(); });
  asio_executor on(context);
  numbers to;
  numbers from;
  int off_thread = 0;
  // Started on this thread, where it runs until its first wait.
  echo(to, from, count, on, runs.get_id(), off_thread);
  for (int k = 0; k < count; ++k) {
    ASSERT_TRUE(to.send(k));
    channels::result<int> back = from.receive();
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, 2 * k);
    dog.advanced();
  }
  busy.reset();
  runs.join();
  EXPECT_EQ(off_thread, 0) << "the coroutine resumed off the io_context's thread";
}

}  // namespace
