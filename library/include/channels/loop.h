// A one-thread executor: the thread that runs the loop resumes the
// coroutines posted to it, one at a time, in the order they were posted.
//
// Invariants:
//  - ready_ belongs to the thread in run() or poll(); inbox_ is
//    guarded by inbox_lock_. A post from the loop's own thread goes to
//    ready_, with no lock and no atomic operation; a post from any other
//    thread goes to inbox_, and wakes the loop if it sleeps.
//  - sleep_ is busy, or asleep while the loop's thread sleeps on it. The
//    thread stores asleep before its last look at inbox_, under the lock; a
//    post from another thread pushes under the lock and then swaps in busy,
//    waking the thread if it saw asleep. The lock orders the two: either the
//    last look finds the post, or the post sees asleep and wakes the thread.
//  - work_ counts the tasks started on the loop that have not finished;
//    run() returns once it is zero and nothing is ready.
//  - Coroutines that keep one another ready never hold the loop: it runs
//    them in rounds (each resumes what was ready when it began), and after
//    at most `rounds` of them it fires the timers due and takes the posts
//    from other threads.
//  - timers_ belongs to the loop's thread: the timers set, linked in the
//    order of their deadlines (equal ones in the order they were set). While
//    any is set the loop's sleep ends at the first deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include <channels/cell.h>
#include <channels/executor.h>
#include <channels/mutex.h>
#include <channels/park.h>
#include <channels/thread_safety.h>
#include <channels/thread_slot.h>

namespace channels {

// Atom and Cell are the atomic type and the cell type the loop is built on,
// as for channel (channel.h): std::atomic and channels::detail::cell, or a
// model checker's stand-ins. channels::loop is the loop on the first two.
template <template <class> class Atom = std::atomic, template <class> class Cell = detail::cell>
class basic_loop {
 public:
  basic_loop() = default;
  basic_loop(const basic_loop&) = delete;
  basic_loop& operator=(const basic_loop&) = delete;

  // Queues `h` to be resumed by the loop's thread, after every coroutine
  // posted before it from the same thread; from any thread, the loop's own
  // included. Never resumes h itself. What the caller did before happens
  // before h resumes. Allocates only while its queues grow past their
  // largest size so far (running out of memory there ends the process).
  void post(std::coroutine_handle<> h) noexcept CHANNELS_EXCLUDES(inbox_lock_) {
    if (running() == this) {
      ready_.access().push_back(h);
      return;
    }
    inbox_lock_.lock();
    inbox_.access().push_back(h);
    inbox_lock_.unlock();
    // The load spares the shared line a write while the loop is awake.
    if (sleep_.load(std::memory_order_relaxed) == asleep &&
        sleep_.exchange(busy, std::memory_order_relaxed) == asleep) {
      using detail::wake_one;  // or, for a checker's atomic type, the one beside it
      wake_one(&sleep_);
    }
  }

  // Sets `t` (see timed_executor, executor.h): the loop's thread calls
  // t.fire(t.owner) once t.at has passed, between the coroutines it
  // resumes. On the loop's thread only; set from another, it ends the
  // process, saying so.
  void start(timer& t) noexcept {
    if (running() != this) {
      (void)std::fputs("channels: a loop's timer was set off the loop's thread\n", stderr);
      std::terminate();
    }
    timer* before = nullptr;
    timer* after = timers_;
    while (after != nullptr && after->at <= t.at) {
      before = after;
      after = after->next;
    }
    t.prev = before;
    t.next = after;
    (before != nullptr ? before->next : timers_) = &t;
    if (after != nullptr) {
      after->prev = &t;
    }
    t.set = true;
  }

  // Unsets `t` if it is set; does nothing if it has fired. On the loop's
  // thread.
  void cancel(timer& t) noexcept {
    if (!t.set) {
      return;
    }
    (t.prev != nullptr ? t.prev->next : timers_) = t.next;
    if (t.next != nullptr) {
      t.next->prev = t.prev;
    }
    t.set = false;
  }

  // Resumes the posted coroutines on the calling thread, in order, and
  // fires the timers as they fall due, until every task started on the loop
  // has finished (work_started, and channels::task); while nothing is ready,
  // sleeps, using no CPU, until a post comes or the first timer falls due.
  // Coroutines that keep one another ready hold up neither the timers nor
  // the posts from other threads. Returns at once if no task was started.
  // One thread at a time.
  void run() {
    const here on(*this);
    for (;;) {
      drain();
      if (fire_due() || !ready_.access().empty()) {
        (void)take_inbox();
        continue;
      }
      if (work_.load(std::memory_order_acquire) == 0) {
        return;
      }
      if (!take_inbox()) {
        sleep();
      }
    }
  }

  // Resumes the coroutines posted so far, and those they post in turn, and
  // fires the timers due, until nothing is ready, and returns without
  // sleeping.
  void poll() {
    const here on(*this);
    do {
      drain();
    } while (fire_due() || take_inbox() || !ready_.access().empty());
  }

  // A task (task.h), or anything else that will run on the loop until it
  // finishes, has started: run() does not return before it has finished.
  void work_started() noexcept { work_.fetch_add(1, std::memory_order_relaxed); }

  // One such has finished; on the loop's thread.
  void work_finished() noexcept { work_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t busy = 0;
  static constexpr std::uint32_t asleep = 1;

  // The loop the calling thread is running, if any.
  static const basic_loop*& running() noexcept {
    return detail::thread_slot<Atom, const basic_loop*, basic_loop>::get();
  }

  // Marks the calling thread as the loop's while it runs it.
  class here {
   public:
    explicit here(const basic_loop& l) noexcept : before_(running()) { running() = &l; }
    here(const here&) = delete;
    here& operator=(const here&) = delete;
    ~here() { running() = before_; }

   private:
    const basic_loop* before_;
  };

  // How many rounds drain runs before the loop looks at its timers and
  // its inbox: enough that the look costs little beside them.
  static constexpr unsigned rounds = 61;

  // Resumes what is ready, in order, in rounds, until nothing is or
  // `rounds` have run: each round resumes what was ready when it began, and
  // what those post in turn runs in the next.
  void drain() {
    std::vector<std::coroutine_handle<>>& ready = ready_.access();
    // By index: a coroutine resumed may post, growing ready under it.
    std::size_t at = 0;
    for (unsigned round = 0; round < rounds && at < ready.size(); ++round) {
      const std::size_t end = ready.size();
      for (; at < end; ++at) {
        ready[at].resume();
      }
    }
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Moves the posts from other threads to the end of ready_; returns
  // whether there were any.
  bool take_inbox() noexcept CHANNELS_EXCLUDES(inbox_lock_) {
    inbox_lock_.lock();
    std::vector<std::coroutine_handle<>>& inbox = inbox_.access();
    std::vector<std::coroutine_handle<>>& ready = ready_.access();
    const bool any = !inbox.empty();
    if (ready.empty()) {
      ready.swap(inbox);
    } else {
      ready.insert(ready.end(), inbox.begin(), inbox.end());
      inbox.clear();
    }
    inbox_lock_.unlock();
    return any;
  }

  // Unsets and fires, first to last, the timers whose deadlines have
  // passed; returns whether there were any.
  bool fire_due() {
    if (timers_ == nullptr) {
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    bool fired = false;
    while (timers_ != nullptr && timers_->at <= now) {
      timer& t = *timers_;
      cancel(t);
      t.fire(t.owner);
      fired = true;
    }
    return fired;
  }

  // Sleeps until a post from another thread comes or the first timer falls
  // due, or returns at once if a post has come.
  void sleep() {
    sleep_.store(asleep, std::memory_order_relaxed);
    if (take_inbox()) {
      sleep_.store(busy, std::memory_order_relaxed);
      return;
    }
    using detail::wait_while;  // or, for a checker's atomic type, the ones beside it
    using detail::wait_while_until;
    if (timers_ == nullptr) {
      (void)wait_while(sleep_, asleep);
      return;
    }
    // Woken by the deadline, the loop is busy again; a post that swaps in
    // busy meanwhile at worst wakes nobody.
    if (wait_while_until(sleep_, asleep, timers_->at) == asleep) {
      sleep_.store(busy, std::memory_order_relaxed);
    }
  }

  Cell<std::vector<std::coroutine_handle<>>> ready_;  // the loop's thread's
  detail::basic_mutex<Atom> inbox_lock_;
  Cell<std::vector<std::coroutine_handle<>>> inbox_ CHANNELS_GUARDED_BY(inbox_lock_);
  Atom<std::uint32_t> sleep_{busy};  // see the invariants
  Atom<std::uint32_t> work_{0};      // tasks started and not finished
  timer* timers_ = nullptr;          // the loop's thread's: the first set, by deadline
};

// The loop on std::atomic: what programs use.
using loop = basic_loop<>;

static_assert(timed_executor<loop>);

}  // namespace channels
