// Sending and receiving from coroutines: co_await ch.async_send(value) and
// co_await ch.async_receive(), on the same channel threads use.
//
// A coroutine's send or receive completes at once, as the thread's would,
// where a counterpart is waiting or the channel is closed: the coroutine
// then goes on without suspending. Otherwise it queues a waiter, kept in the
// awaitable in its frame, among the threads' waiters and in the order it
// came, and suspends. The counterpart that meets it (a thread, or another
// coroutine), or close, moves the value, releases the channel's lock, marks
// the waiter and posts the coroutine to its executor, which resumes it: the
// post is that thread's last touch of the waiter and of the channel, so the
// coroutine may destroy the channel as soon as it resumes.
//
// The executor is the one given (`ch.async_send(value, ex)`), or else the one
// the coroutine's promise names: `promise.executor()` (channels::task's is
// the loop it runs on). It must be a channels::executor (executor.h).
//
// A coroutine suspended in a channel must not be destroyed before it
// resumes: its waiter is in the channel's queue, where a counterpart may
// meet it at any moment. Destroying one ends the process, saying so on
// standard error. Deadlines and select have no coroutine form yet.
#pragma once

#include <coroutine>
#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

#include <channels/channel.h>
#include <channels/executor.h>
#include <channels/result.h>

namespace channels {

namespace detail {

// How to post a coroutine to `ex`, its handle to be filled in.
template <executor E>
resumer resumer_on(E& ex) {
  return {[](void* on, void* handle) noexcept {
            static_cast<E*>(on)->post(std::coroutine_handle<>::from_address(handle));
          },
          &ex, nullptr};
}

}  // namespace detail

// What `co_await ch.async_send(value)` (if `sends`) or `co_await
// ch.async_receive()` waits on; its result is send's or receive's.
template <channel_value T, template <class> class Atom, template <class> class Cell>
template <bool sends, class Executor>
class channel<T, Atom, Cell>::basic_awaitable {
 public:
  // A send of `value`, resumed on `on`.
  basic_awaitable(channel& ch, T value, detail::resumer on) requires sends : channel_(ch),
                                                                             self_(std::move(value)),
                                                                             resume_(on) {}

  // A receive, resumed on `on`.
  basic_awaitable(channel& ch, detail::resumer on) requires(!sends) : channel_(ch), resume_(on) {}

  basic_awaitable(const basic_awaitable&) = delete;
  basic_awaitable& operator=(const basic_awaitable&) = delete;

  // Destroyed while its waiter is queued (the coroutine destroyed while it
  // waits), it ends the process: nothing can stop a counterpart that is
  // about to meet the waiter and post the coroutine.
  ~basic_awaitable() {
    if (queued_) {
      (void)std::fputs("channels: a coroutine was destroyed while it waited in a channel\n", stderr);
      std::terminate();
    }
  }

  [[nodiscard]] bool await_ready() const noexcept { return false; }

  // Completes the call now and goes on (false), or queues and suspends
  // (true). Once queued, touches nothing of the awaitable, which another
  // thread may resume, and the coroutine destroy, at once.
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    if constexpr (std::is_void_v<Executor>) {
      static_assert(
          requires { h.promise().executor(); },
          "the coroutine's promise names no executor (executor()): give one, as async_send(value, ex) "
          "or async_receive(ex)");
      resume_ = detail::resumer_on(h.promise().executor());
    }
    resume_.handle = h.address();
    self_.coroutine = &resume_;
    queued_ = true;  // before the waiter may be queued: the counterpart's post orders it before await_resume
    const bool suspends = channel_.template suspends<sends>(self_);
    if (!suspends) {
      queued_ = false;  // never queued: the awaitable is still this thread's alone
    }
    return suspends;
  }

  // A send: ok once a receiver took the value, or closed with the value
  // handed back. A receive: ok with the value a sender offered, or closed
  // with none.
  result<T> await_resume() {
    queued_ = false;
    const bool passed = self_.state.load(detail::observe) == detail::done;
    if constexpr (sends) {
      return passed ? result<T>(status::ok) : result<T>(status::closed, std::move(*self_.item.access()));
    } else {
      return passed ? result<T>(status::ok, std::move(*self_.item.access())) : result<T>(status::closed);
    }
  }

 private:
  channel& channel_;
  waiter self_;
  detail::resumer resume_;  // how to post the coroutine, once it suspends
  bool queued_ = false;     // from suspending until resumed: the waiter may be in a queue
};

template <channel_value T, template <class> class Atom, template <class> class Cell>
auto channel<T, Atom, Cell>::async_send(T value) -> basic_awaitable<true, void> {
  return basic_awaitable<true, void>(*this, std::move(value), {});
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Executor>
auto channel<T, Atom, Cell>::async_send(T value, Executor& on) -> basic_awaitable<true, Executor> {
  static_assert(executor<Executor>,
                "async_send's executor must offer a noexcept post(std::coroutine_handle<>)");
  return basic_awaitable<true, Executor>(*this, std::move(value), detail::resumer_on(on));
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
auto channel<T, Atom, Cell>::async_receive() -> basic_awaitable<false, void> {
  return basic_awaitable<false, void>(*this, {});
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Executor>
auto channel<T, Atom, Cell>::async_receive(Executor& on) -> basic_awaitable<false, Executor> {
  static_assert(executor<Executor>,
                "async_receive's executor must offer a noexcept post(std::coroutine_handle<>)");
  return basic_awaitable<false, Executor>(*this, detail::resumer_on(on));
}

}  // namespace channels
