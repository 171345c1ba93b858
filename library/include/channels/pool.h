// A multi-thread executor: a fixed set of worker threads resume the
// coroutines posted to it. A worker runs next the coroutine it posted last
// (the task it just woke, whose data is still in its cache), then its own
// queue, then what threads outside the pool posted, then what it can steal
// from the other workers' queues; with nothing to run, it busy-waits a
// while for a post, as a channel's waiter does, then sleeps on a word.
//
// Invariants:
//  - A worker's slot belongs to its own thread. A post from a worker puts
//    the coroutine in its slot, moving the one there before, if any, to the
//    back of its queue, where any worker may take it. So a coroutine in a
//    slot runs on that worker only, and after the coroutine that posted it
//    has suspended; a worker runs at most `streak` coroutines in a row from
//    its slot before it moves the slot's to its queue, so that two tasks
//    handing values back and forth cannot keep the queue waiting for good.
//    For the same reason every `fair`-th coroutine a worker takes comes from
//    inbox_ first, if it holds any.
//  - Each worker's queue is guarded by its lock: its owner takes from the
//    front, other workers steal from the back. inbox_, the posts of threads
//    outside the pool, is guarded by inbox_lock_. A worker's slot and its
//    counts belong to its own thread.
//  - epoch_ changes (sequentially consistent) after every post that puts a
//    coroutine where another worker may take it, and after stop. A worker
//    that found nothing reads epoch_, looks at every queue again, counts
//    itself in sleepers_ and reads epoch_ again (both sequentially
//    consistent) before it sleeps on it; a post changes epoch_ and then
//    wakes one sleeper if sleepers_ counts one. So either the post sees the
//    sleeper and wakes it, or the sleeper sees the new epoch and does not
//    sleep.
//  - work_ counts the tasks started and not finished; join() waits for it
//    to reach zero, then stops the workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <channels/cell.h>
#include <channels/executor.h>
#include <channels/mutex.h>
#include <channels/park.h>
#include <channels/spin.h>
#include <channels/task.h>
#include <channels/thread_safety.h>
#include <channels/thread_slot.h>

namespace channels {

// Atom and Cell are the atomic type and the cell type the pool is built on,
// as for channel (channel.h), and Thread the type of its workers' threads
// (std::thread's constructor from a callable, joinable and join); a model
// checker substitutes its own. channels::pool is the pool on std::atomic,
// channels::detail::cell and std::thread.
template <template <class> class Atom = std::atomic, template <class> class Cell = detail::cell,
          class Thread = std::thread>
class basic_pool {
 public:
  // Starts `threads` workers (at least one).
  explicit basic_pool(unsigned threads = std::max(2U, std::thread::hardware_concurrency()))
      : workers_(std::max(1U, threads)) {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      workers_[i].thread = Thread([this, i] { work(i); });
    }
  }
  basic_pool(const basic_pool&) = delete;
  basic_pool& operator=(const basic_pool&) = delete;

  // Joins the pool (join) if that was not done already.
  ~basic_pool() { join(); }

  // Queues `h` to be resumed by one of the workers, from any thread;
  // never resumes it itself. From a worker, h goes to that worker's slot,
  // and runs on it next once the running coroutine suspends. What the
  // caller did before happens before h resumes. Allocates only while a
  // queue grows past its largest size so far (running out of memory there
  // ends the process).
  void post(std::coroutine_handle<> h) noexcept CHANNELS_EXCLUDES(inbox_lock_) {
    const identity& me = here();
    worker* const own = me.of == this ? &workers_[me.index] : nullptr;
    if (own == nullptr) {
      inbox_lock_.lock();
      inbox_.access().push_back(h);
      inbox_lock_.unlock();
      notify();
      return;
    }
    const std::coroutine_handle<> before = std::exchange(own->slot.access(), h);
    if (before) {
      own->lock.lock();
      own->queue.access().push_back(before);
      own->lock.unlock();
      notify();
    }
  }

  // A task (task.h) has started on the pool: join() waits for it to end.
  void work_started() noexcept { work_.fetch_add(1, std::memory_order_relaxed); }

  // One such has finished.
  void work_finished() noexcept {
    if (work_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      using detail::wake_one;  // or, for a checker's atomic type, the one beside it
      wake_one(&work_);
    }
  }

  // Waits, using no CPU, until every task started on the pool has finished,
  // then stops the workers and waits for their threads to end. Called once,
  // from a thread outside the pool; later calls do nothing.
  void join() {
    if (!workers_.front().thread.joinable()) {
      return;
    }
    using detail::wait_while;  // or, for a checker's atomic type, the ones beside it
    using detail::wake_one;
    for (std::uint32_t left = work_.load(std::memory_order_acquire); left != 0;
         left = work_.load(std::memory_order_acquire)) {
      (void)wait_while(work_, left);
    }
    stopping_.store(1, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      wake_one(&epoch_);
    }
    for (worker& w : workers_) {
      w.thread.join();
    }
  }

  // How many coroutines a worker runs in a row from its slot.
  static constexpr unsigned streak = 8;

  // How often a worker looks at the posts from outside first: every fair-th
  // coroutine it takes.
  static constexpr unsigned fair = 61;

 private:
  struct worker {
    Cell<std::coroutine_handle<>> slot;  // the worker's own thread's: the coroutine it posted last
    unsigned slot_runs = 0;              // the worker's own thread's: coroutines run in a row from slot
    unsigned taken = 0;                  // the worker's own thread's: coroutines taken, counted up to fair
    detail::basic_mutex<Atom> lock;
    Cell<std::deque<std::coroutine_handle<>>> queue CHANNELS_GUARDED_BY(lock);
    Thread thread;
  };

  // Which pool and worker the calling thread is, if it is one.
  struct identity {
    const basic_pool* of = nullptr;
    std::size_t index = 0;
  };
  static identity& here() noexcept { return detail::thread_slot<Atom, identity, basic_pool>::get(); }

  // Tells the workers that a coroutine waits where any may take it.
  void notify() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
      using detail::wake_one;  // or, for a checker's atomic type, the one beside it
      wake_one(&epoch_);
    }
  }

  void work(std::size_t index) {
    here() = {this, index};
    worker& self = workers_[index];
    for (;;) {
      if (const std::coroutine_handle<> h = next(self, index)) {
        h.resume();
        continue;
      }
      const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
      if (const std::coroutine_handle<> h = next(self, index)) {
        h.resume();
        continue;
      }
      if (stopping_.load(std::memory_order_seq_cst) != 0) {
        return;
      }
      // A post is often a moment away (the other end of a hand-off, on
      // another worker): busy-wait for one first, as a channel's waiter does,
      // so that neither side pays for a sleep and a wake-up.
      if (detail::spin_until<Atom>([this, seen] { return epoch_.load(std::memory_order_relaxed) != seen; })) {
        continue;
      }
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen) {
        using detail::wait_while;  // or, for a checker's atomic type, the one beside it
        (void)wait_while(epoch_, seen);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // The coroutine the worker `self` (number `index`) runs next, if any: its
  // slot's, unless it has run `streak` from there in a row; then its
  // queue's first; then the first posted from outside; then one stolen from
  // the back of another worker's queue. Every fair-th time, the first
  // posted from outside comes first.
  std::coroutine_handle<> next(worker& self, std::size_t index) {
    if (++self.taken == fair) {
      self.taken = 0;
      if (const std::coroutine_handle<> h = from_inbox()) {
        return h;
      }
    }
    std::coroutine_handle<>& slot = self.slot.access();
    if (slot && self.slot_runs < streak) {
      ++self.slot_runs;
      return std::exchange(slot, {});
    }
    self.slot_runs = 0;
    if (slot) {
      // Behind what waited in the queue; the worker itself takes it soon.
      self.lock.lock();
      self.queue.access().push_back(std::exchange(slot, {}));
      self.lock.unlock();
    }
    if (const std::coroutine_handle<> h = take(self, true)) {
      return h;
    }
    if (const std::coroutine_handle<> h = from_inbox()) {
      return h;
    }
    for (std::size_t k = 1; k < workers_.size(); ++k) {
      if (const std::coroutine_handle<> h = take(workers_[(index + k) % workers_.size()], false)) {
        return h;
      }
    }
    return {};
  }

  // The first coroutine of `w`'s queue (its owner's end), or the last (a
  // thief's), if it holds any.
  static std::coroutine_handle<> take(worker& w, bool front) CHANNELS_EXCLUDES(w.lock) {
    w.lock.lock();
    std::deque<std::coroutine_handle<>>& queue = w.queue.access();
    std::coroutine_handle<> h;
    if (!queue.empty()) {
      h = front ? queue.front() : queue.back();
      front ? queue.pop_front() : queue.pop_back();
    }
    w.lock.unlock();
    return h;
  }

  // The first coroutine posted from outside the pool, if any.
  std::coroutine_handle<> from_inbox() CHANNELS_EXCLUDES(inbox_lock_) {
    inbox_lock_.lock();
    std::deque<std::coroutine_handle<>>& inbox = inbox_.access();
    std::coroutine_handle<> h;
    if (!inbox.empty()) {
      h = inbox.front();
      inbox.pop_front();
    }
    inbox_lock_.unlock();
    return h;
  }

  std::vector<worker> workers_;
  detail::basic_mutex<Atom> inbox_lock_;
  Cell<std::deque<std::coroutine_handle<>>> inbox_ CHANNELS_GUARDED_BY(inbox_lock_);
  Atom<std::uint32_t> epoch_{0};     // see the invariants
  Atom<std::uint32_t> sleepers_{0};  // workers asleep or about to sleep on epoch_
  Atom<std::uint32_t> work_{0};      // tasks started and not finished
  Atom<std::uint32_t> stopping_{0};  // set (1) by join once every task has finished
};

// The pool on std::atomic and std::thread: what programs use.
using pool = basic_pool<>;

// A task on a pool: any of its workers runs it.
using pool_task = basic_task<pool>;

}  // namespace channels
