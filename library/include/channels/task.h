// A coroutine that runs on an executor from its start to its end.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

#include <channels/executor.h>
#include <channels/loop.h>

namespace channels {

// What a task runs on: an executor that counts the tasks it runs, so that it
// can tell when all have ended (loop, pool).
template <class E>
concept task_executor = executor<E> && requires(E& e) {
  { e.work_started() }
  noexcept;
  { e.work_finished() }
  noexcept;
};

// A coroutine returning basic_task<Executor> runs on an Executor: spawn
// starts it there, every suspension in it (a channel's awaitables) resumes
// there, and at its end it destroys itself. It returns nothing; an exception
// that leaves it ends the process. A task never spawned is destroyed with
// its task object, unstarted.
template <class Executor>
class basic_task {
 public:
  class promise_type {
   public:
    basic_task get_return_object() noexcept {
      return basic_task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    [[nodiscard]] std::suspend_always initial_suspend() const noexcept { return {}; }

    // At its end the task destroys its frame, then tells its executor.
    struct ending {
      [[nodiscard]] bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
        Executor& on = *h.promise().executor_;
        h.destroy();
        on.work_finished();
      }
      void await_resume() const noexcept {}
    };
    [[nodiscard]] ending final_suspend() const noexcept { return {}; }

    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }

    // The executor the task runs on, which its channel operations resume on.
    [[nodiscard]] Executor& executor() const noexcept { return *executor_; }

   private:
    template <class E>
    friend void spawn(E& on, basic_task<E> t);
    Executor* executor_ = nullptr;  // set by spawn, before the task first runs
  };

  basic_task(basic_task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  basic_task& operator=(basic_task&&) = delete;
  ~basic_task() {
    if (handle_) {
      handle_.destroy();
    }
  }

 private:
  template <class E>
  friend void spawn(E& on, basic_task<E> t);
  explicit basic_task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}

  std::coroutine_handle<promise_type> handle_;  // null once spawned
};

// A task on a loop (loop.h): the loop's thread runs it.
using task = basic_task<loop>;

// Starts `t` on `on`: it first runs there, after what was posted before it;
// `on` counts it as work until it ends (a loop's run() does not return
// before then, nor a pool's join()).
template <class E>
void spawn(E& on, basic_task<E> t) {
  static_assert(task_executor<E>,
                "a task runs on an executor that counts its work: work_started, work_finished");
  const std::coroutine_handle<typename basic_task<E>::promise_type> h = std::exchange(t.handle_, {});
  h.promise().executor_ = &on;
  on.work_started();
  on.post(h);
}

}  // namespace channels
