// Sending, receiving and selecting from coroutines: co_await
// ch.async_send(value), co_await ch.async_receive(), their deadline forms,
// and co_await async_select(cases...), on the same channels threads use.
//
// A coroutine's call completes at once, as the thread's would, where a
// counterpart is waiting or the channel is closed: the coroutine then goes on
// without suspending. Otherwise it queues a waiter, kept in the awaitable in
// its frame, among the threads' waiters and in the order it came, and
// suspends. The counterpart that meets it (a thread, another coroutine, or
// a select), or close, moves the value, releases the channel's lock, marks
// the waiter and posts the coroutine to its executor, which resumes it: the
// post is that thread's last touch of the waiter and of the channel, so the
// coroutine may destroy the channel as soon as it resumes.
//
// The executor is the one given (`ch.async_send(value, ex)`,
// `async_select(ex, cases...)`), or else the one the coroutine's promise
// names: `promise.executor()` (channels::task's is the loop it runs on). It
// must be a channels::executor (executor.h); a call with a deadline needs a
// timed_executor, and the coroutine must make it on the executor's thread.
//
// A deadline works as a select's claim does: a coroutine waiting with one
// waits as a select of its cases, and at the deadline the executor's timer
// claims the selection as withdrawn. If that succeeds no counterpart can
// complete the call, and the timer posts the coroutine, which withdraws its
// waiters and returns timeout. If a counterpart claimed it first, the timer
// does nothing: the counterpart's post is on its way, and the coroutine,
// once resumed, cancels its timer. Timer and coroutine run on the one
// executor thread, so the timer never touches a frame that is gone.
//
// A coroutine suspended in a channel must not be destroyed before it
// resumes: its waiter is in the channel's queue, where a counterpart may
// meet it at any moment. Destroying one ends the process, saying so on
// standard error.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <channels/channel.h>
#include <channels/executor.h>
#include <channels/result.h>
#include <channels/select.h>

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

// The executor a coroutine `h` resumes on after a channel's call: `given`,
// or, where the call names none (Executor void), the one its promise names.
template <class Executor, class Promise>
decltype(auto) executor_for(std::coroutine_handle<Promise> h, Executor* given) {
  if constexpr (std::is_void_v<Executor>) {
    static_assert(
        requires { h.promise().executor(); },
        "the coroutine's promise names no executor (executor()): give one to the call, as "
        "async_receive(ex) or async_select(ex, cases...)");
    return (h.promise().executor());
  } else {
    return (*given);
  }
}

// Ends the process, saying so, as a coroutine is destroyed while its
// waiter may be in a channel's queue: nothing can stop a counterpart that is
// about to meet the waiter and post the coroutine.
[[noreturn]] inline void destroyed_while_waiting() noexcept {
  (void)std::fputs("channels: a coroutine was destroyed while it waited in a channel\n", stderr);
  std::terminate();
}

// What `co_await async_select(...)` waits on: a select over `Cases`, waiting
// `Until` (forever, or a time point of the steady clock), resumed on
// `Executor`, or if that is void, on the executor the promise names.
template <class Executor, class Until, class... Cases>
class select_awaitable {
 public:
  select_awaitable(Executor* on, Until until, status missed, Cases&... cases)
      : call_(cases...), on_(on), until_(until), missed_(missed) {}

  select_awaitable(const select_awaitable&) = delete;
  select_awaitable& operator=(const select_awaitable&) = delete;

  ~select_awaitable() {
    if (queued_) {
      destroyed_while_waiting();
    }
  }

  [[nodiscard]] bool await_ready() const noexcept { return false; }

  // Completes a ready case now and goes on (false), or gives up at once if
  // the deadline has passed; or queues a waiter of every case, sets the
  // timer of a deadline, and suspends (true).
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    return suspend(h, executor_for(h, on_));
  }

  // Which case completed, and how; or none, with timeout, once the deadline
  // passed first.
  selected await_resume() {
    if (!queued_) {
      return now_;
    }
    queued_ = false;
    if (cancel_ != nullptr) {
      cancel_(timers_, timer_);
    }
    if (call_.shared.won.load(std::memory_order_relaxed) == selection_type::withdrawn) {
      return call_.give_up(missed_);
    }
    return call_.finish(call_.shared.state.load(observe));
  }

 private:
  using call_type = select_call_for<Cases...>;
  using selection_type = decltype(call_type::shared);
  static constexpr bool timed = !std::is_same_v<Until, forever>;

  template <class Promise, class E>
  bool suspend(std::coroutine_handle<Promise> h, E& ex) {
    static_assert(executor<E>,
                  "a coroutine's select needs an executor with a noexcept post(std::coroutine_handle<>)");
    resume_ = resumer_on(ex);
    resume_.handle = h.address();
    if constexpr (timed) {
      static_assert(
          timed_executor<E>,
          "a coroutine's call with a deadline needs a timed_executor (executor.h), such as channels::loop");
    }
    queued_ = true;  // before the waiters may be queued: a post orders it before await_resume
    if (std::optional<selected> now = call_.start(until_, missed_, &resume_)) {
      queued_ = false;  // never queued: the awaitable is still this thread's alone
      now_ = *now;
      return false;
    }
    if constexpr (timed) {
      // On the executor's thread, which fires the timer only once this
      // coroutine has suspended, between the coroutines it resumes.
      timer_.at = until_;
      timer_.fire = &expire;
      timer_.owner = this;
      ex.start(timer_);
      timers_ = &ex;
      cancel_ = [](void* on, timer& t) noexcept { static_cast<E*>(on)->cancel(t); };
    }
    return true;
  }

  // The timer's: claims the selection as withdrawn and, if no counterpart
  // has claimed it first, posts the coroutine, which then gives up.
  static void expire(void* self) noexcept {
    auto& a = *static_cast<select_awaitable*>(self);
    if (a.call_.shared.claim(selection_type::withdrawn)) {
      a.resume_.post(a.resume_.executor, a.resume_.handle);
    }
  }

  call_type call_;
  Executor* on_;                                           // the executor given, if any
  Until until_;                                            // the deadline, if any
  status missed_;                                          // what none completed returns
  resumer resume_;                                         // how to post the coroutine, once it suspends
  timer timer_;                                            // the deadline's, set while the coroutine waits
  void* timers_ = nullptr;                                 // the executor that set timer_, if any
  void (*cancel_)(void* on, timer& t) noexcept = nullptr;  // how to cancel timer_ there
  selected now_{0, status::not_ready};                     // the result of a call that did not suspend
  bool queued_ = false;  // from suspending until resumed: waiters may be queued
};

// A select awaitable for `args`: the cases, or an executor and the cases.
template <class Until, class First, class... Rest>
auto select_on(Until until, status missed, First& first, Rest&... rest) {
  if constexpr (executor<First>) {
    return select_awaitable<First, Until, Rest...>(&first, until, missed, rest...);
  } else {
    return select_awaitable<void, Until, First, Rest...>(nullptr, until, missed, first, rest...);
  }
}

}  // namespace detail

// What `co_await ch.async_send(value)` (if `sends`) or `co_await
// ch.async_receive()` waits on; its result is send's or receive's.
template <channel_value T, template <class> class Atom, template <class> class Cell>
template <bool sends, class Executor>
class channel<T, Atom, Cell>::basic_awaitable {
 public:
  // A send of `value`, resumed on `on`.
  basic_awaitable(channel& ch, T value, Executor* on) requires sends : channel_(ch),
                                                                       self_(std::move(value)),
                                                                       on_(on) {}

  // A receive, resumed on `on`.
  basic_awaitable(channel& ch, Executor* on) requires(!sends) : channel_(ch), on_(on) {}

  basic_awaitable(const basic_awaitable&) = delete;
  basic_awaitable& operator=(const basic_awaitable&) = delete;

  // Destroyed while its waiter is queued (the coroutine destroyed while it
  // waits), it ends the process: nothing can stop a counterpart that is
  // about to meet the waiter and post the coroutine.
  ~basic_awaitable() {
    if (queued_) {
      detail::destroyed_while_waiting();
    }
  }

  [[nodiscard]] bool await_ready() const noexcept { return false; }

  // Completes the call now and goes on (false), or queues and suspends
  // (true). Once queued, touches nothing of the awaitable, which another
  // thread may resume, and the coroutine destroy, at once.
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    resume_ = detail::resumer_on(detail::executor_for(h, on_));
    resume_.handle = h.address();
    self_->coroutine = &resume_;
    queued_ = true;  // before the waiter may be queued: the counterpart's post orders it before await_resume
    const bool suspends = channel_.template suspends<sends>(*self_);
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
    const bool passed = self_->state.load(detail::observe) == detail::done;
    if constexpr (sends) {
      return passed ? result<T>(status::ok) : result<T>(status::closed, std::move(*self_->item.access()));
    } else {
      return passed ? result<T>(status::ok, std::move(*self_->item.access())) : result<T>(status::closed);
    }
  }

 private:
  channel& channel_;
  detail::aligned_box<waiter> self_;  // in the coroutine's frame
  Executor* on_;                      // the executor given, if any
  detail::resumer resume_;            // how to post the coroutine, once it suspends
  bool queued_ = false;               // from suspending until resumed: the waiter may be in a queue
};

template <channel_value T, template <class> class Atom, template <class> class Cell>
auto channel<T, Atom, Cell>::async_send(T value) -> basic_awaitable<true, void> {
  return basic_awaitable<true, void>(*this, std::move(value), nullptr);
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Executor>
auto channel<T, Atom, Cell>::async_send(T value, Executor& on) -> basic_awaitable<true, Executor> {
  static_assert(executor<Executor>,
                "async_send's executor must offer a noexcept post(std::coroutine_handle<>)");
  return basic_awaitable<true, Executor>(*this, std::move(value), &on);
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
auto channel<T, Atom, Cell>::async_receive() -> basic_awaitable<false, void> {
  return basic_awaitable<false, void>(*this, nullptr);
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Executor>
auto channel<T, Atom, Cell>::async_receive(Executor& on) -> basic_awaitable<false, Executor> {
  static_assert(executor<Executor>,
                "async_receive's executor must offer a noexcept post(std::coroutine_handle<>)");
  return basic_awaitable<false, Executor>(*this, &on);
}

// What `co_await ch.async_send_until(value, deadline)` (if `sends`) or
// `co_await ch.async_receive_until(deadline)` waits on: a select of one case
// with the deadline; its result is send_until's or receive_until's.
template <channel_value T, template <class> class Atom, template <class> class Cell>
template <bool sends, class Executor>
class channel<T, Atom, Cell>::deadline_awaitable {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A send of `value` until `deadline`, resumed on `on` (null: the promise's).
  deadline_awaitable(channel& ch, T value, time_point deadline, Executor* on) requires sends
      : case_(ch, std::move(value)),
        select_(on, deadline, status::timeout, case_) {}

  // A receive until `deadline`, resumed on `on` (null: the promise's).
  deadline_awaitable(channel& ch, time_point deadline, Executor* on) requires(!sends)
      : case_(ch), select_(on, deadline, status::timeout, case_) {}

  deadline_awaitable(const deadline_awaitable&) = delete;
  deadline_awaitable& operator=(const deadline_awaitable&) = delete;

  [[nodiscard]] bool await_ready() const noexcept { return false; }

  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    return select_.await_suspend(h);
  }

  // A send: ok once a receiver took the value; closed or timeout with the
  // value handed back. A receive: ok with the value a sender offered;
  // closed or timeout with none.
  result<T> await_resume() {
    const status how = select_.await_resume().state;
    if constexpr (sends) {
      return how == status::ok ? result<T>(status::ok) : result<T>(how, std::move(*case_));
    } else {
      return how == status::ok ? result<T>(status::ok, std::move(*case_)) : result<T>(how);
    }
  }

 private:
  basic_case<sends> case_;
  detail::select_awaitable<Executor, time_point, basic_case<sends>> select_;
};

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Clock, class Duration>
auto channel<T, Atom, Cell>::async_send_until(T value,
                                              const std::chrono::time_point<Clock, Duration>& deadline)
    -> deadline_awaitable<true, void> {
  return deadline_awaitable<true, void>(*this, std::move(value), detail::steady_at(deadline), nullptr);
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Clock, class Duration, class Executor>
auto channel<T, Atom, Cell>::async_send_until(T value,
                                              const std::chrono::time_point<Clock, Duration>& deadline,
                                              Executor& on) -> deadline_awaitable<true, Executor> {
  return deadline_awaitable<true, Executor>(*this, std::move(value), detail::steady_at(deadline), &on);
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Clock, class Duration>
auto channel<T, Atom, Cell>::async_receive_until(const std::chrono::time_point<Clock, Duration>& deadline)
    -> deadline_awaitable<false, void> {
  return deadline_awaitable<false, void>(*this, detail::steady_at(deadline), nullptr);
}

template <channel_value T, template <class> class Atom, template <class> class Cell>
template <class Clock, class Duration, class Executor>
auto channel<T, Atom, Cell>::async_receive_until(const std::chrono::time_point<Clock, Duration>& deadline,
                                                 Executor& on) -> deadline_awaitable<false, Executor> {
  return deadline_awaitable<false, Executor>(*this, detail::steady_at(deadline), &on);
}

// `co_await async_select(cases...)`: select, made by a coroutine, which
// suspends while it waits; `co_await async_select(ex, cases...)` resumes it
// on the executor `ex` rather than the promise's. Completes exactly one case
// and returns which and how, as select does.
template <class First, class... Rest>
auto async_select(First& first, Rest&... rest) {
  return detail::select_on(detail::forever(), status::not_ready, first, rest...);
}

// As async_select, but gives up at `deadline` (a time point of any clock,
// taken as as far from now on the steady clock), as select_until does; the
// executor must be a timed_executor, and the coroutine on its thread.
template <class Clock, class Duration, class First, class... Rest>
auto async_select_until(const std::chrono::time_point<Clock, Duration>& deadline, First& first,
                        Rest&... rest) {
  return detail::select_on(detail::steady_at(deadline), status::timeout, first, rest...);
}

// async_select_until a deadline `timeout` from now; a timeout past the
// clock's range never ends.
template <class Rep, class Period, class First, class... Rest>
auto async_select_for(const std::chrono::duration<Rep, Period>& timeout, First& first, Rest&... rest) {
  return detail::select_on(detail::steady_after(timeout), status::timeout, first, rest...);
}

}  // namespace channels
