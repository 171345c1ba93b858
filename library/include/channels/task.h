// A coroutine that runs on a loop from its start to its end.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

#include <channels/loop.h>

namespace channels {

// A coroutine returning task runs on a loop (loop.h): spawn starts it there,
// every suspension in it (a channel's async_send or async_receive) resumes
// there, and at its end it destroys itself. It returns nothing; an exception
// that leaves it ends the process. A task never spawned is destroyed with
// its task object, unstarted.
class task {
 public:
  class promise_type {
   public:
    task get_return_object() noexcept {
      return task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }

    // At its end the task destroys its frame, then tells its loop.
    struct ending {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
        loop& on = *h.promise().loop_;
        h.destroy();
        on.work_finished();
      }
      void await_resume() const noexcept {}
    };
    ending final_suspend() const noexcept { return {}; }

    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }

    // The loop the task runs on: the executor its channel operations resume on.
    [[nodiscard]] loop& executor() const noexcept { return *loop_; }

   private:
    friend void spawn(loop& on, task t);
    loop* loop_ = nullptr;  // set by spawn, before the task first runs
  };

  task(task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  task& operator=(task&&) = delete;
  ~task() {
    if (handle_) {
      handle_.destroy();
    }
  }

 private:
  friend void spawn(loop& on, task t);
  explicit task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}

  std::coroutine_handle<promise_type> handle_;  // null once spawned
};

// Starts `t` on `on`: it first runs on the loop's thread, after what was
// posted there before it; the loop's run() does not return before it ends.
inline void spawn(loop& on, task t) {
  const std::coroutine_handle<task::promise_type> h = std::exchange(t.handle_, {});
  h.promise().loop_ = &on;
  on.work_started();
  on.post(h);
}

}  // namespace channels
