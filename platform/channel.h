// A rendezvous channel: a channel with no buffer, where every send meets a
// receive and the value passes directly from the sending thread to the
// receiving one.
//
// Invariants:
//  - At most one of senders_ and receivers_ is non-empty (guarded by lock_).
//    A thread that finds a counterpart waiting completes the hand-off at
//    once instead of queueing.
//  - Both queues are first-in, first-out: values pass in the order their
//    senders arrived, and receivers are served in the order they arrived.
//  - A waiter lives on the stack of a thread blocked in send or receive, and
//    is in a queue exactly while that thread waits for a counterpart. The
//    counterpart unlinks it, moves the value into or out of it, and marks it
//    done, all before releasing lock_.
//  - A waiter's item belongs to its own thread until the waiter is queued,
//    to whoever holds lock_ while it is queued, and to its own thread again
//    once it is done: marking it done publishes the hand-off (release), and
//    its thread sees done (acquire) before it touches the item.
//  - A waiter still spinning is marked done with no further access, so its
//    thread may return at once. A waiter that went to sleep is woken while
//    the counterpart still holds lock_, and its thread takes lock_ once more
//    before returning, so the counterpart has stopped touching the waiter by
//    the time it goes out of scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/cell.h"
#include "platform/mutex.h"
#include "platform/park.h"
#include "platform/spin.h"
#include "platform/thread_safety.h"

namespace platform {

// A channel of capacity zero carrying values of type T between any number of
// senders and receivers. Each value sent is received exactly once, in the
// order its sender arrived, and a send returns only after a receiver has
// taken its value. The channel is constant-initialized and trivially
// destructible, so a constinit channel is never torn down under a thread that
// still uses it while the process exits.
//
// Atom and Cell are the atomic type and the cell type for data handed between
// threads (std::atomic and platform::cell); a model checker substitutes its
// own, with wait_while and wake_one for its atomic found by argument-dependent
// lookup.
template <class T, template <class> class Atom = std::atomic, template <class> class Cell = cell>
class channel {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "a hand-off happens under the channel's lock and must not throw");

 public:
  constexpr channel() noexcept = default;
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Offers `value` and returns once a receiver has taken it.
  void send(T value) PLATFORM_EXCLUDES(lock_) {
    lock_.lock();
    if (waiter* receiver = pop(receivers_)) {
      receiver->item.write().emplace(std::move(value));
      finish(*receiver);
      return;
    }
    waiter self(std::move(value));
    push(senders_, self);
    lock_.unlock();
    park(self);
  }

  // Waits for a sender and returns the value it offered.
  T receive() PLATFORM_EXCLUDES(lock_) {
    lock_.lock();
    if (waiter* sender = pop(senders_)) {
      T value = std::move(*sender->item.write());
      finish(*sender);
      return value;
    }
    waiter self;
    push(receivers_, self);
    lock_.unlock();
    park(self);
    return std::move(*self.item.write());
  }

 private:
  // A waiter's state: waiting (spinning), asleep, or done once its
  // counterpart has completed the hand-off.
  static constexpr std::uint32_t waiting = 0;
  static constexpr std::uint32_t asleep = 1;
  static constexpr std::uint32_t done = 2;

  // The order that publishes a finished hand-off to its waiter: acq_rel
  // would do, and seq_cst (the same instruction on x86 and ARM) is what
  // wake_one needs of the change before it. A model checking build may
  // weaken it, to show that the checker catches the fault.
#ifdef PLATFORM_SEED_RELAXED_COMPLETION
  static constexpr std::memory_order completion = std::memory_order_relaxed;
#else
  static constexpr std::memory_order completion = std::memory_order_seq_cst;
#endif

  // A thread blocked in send or receive.
  struct waiter {
    waiter() = default;
    explicit waiter(T value) : item(std::optional<T>(std::move(value))) {}

    Cell<std::optional<T>> item;       // a sender's value, or a receiver's slot for one
    waiter* next = nullptr;            // touched only by push and pop, under lock_
    Atom<std::uint32_t> now{waiting};  // made done by the counterpart, under lock_
  };

  // A first-in, first-out list of waiters, linked through waiter::next.
  struct queue {
    waiter* head = nullptr;
    waiter* tail = nullptr;
  };

  void push(queue& q, waiter& w) PLATFORM_REQUIRES(lock_) {
    (q.tail != nullptr ? q.tail->next : q.head) = &w;
    q.tail = &w;
  }

  waiter* pop(queue& q) PLATFORM_REQUIRES(lock_) {
    waiter* w = q.head;
    if (w != nullptr) {
      q.head = w->next;
      if (q.head == nullptr) {
        q.tail = nullptr;
      }
    }
    return w;
  }

  // Marks a waiter's hand-off complete, wakes it if it sleeps, and releases lock_.
  void finish(waiter& w) PLATFORM_RELEASE(lock_) {
    if (w.now.exchange(done, completion) == asleep) {
      wake_one(w.now);
    }
    lock_.unlock();
  }

  // Blocks until a counterpart has finished `self`.
  void park(waiter& self) PLATFORM_EXCLUDES(lock_) {
    const auto finished = [&self] { return self.now.load(std::memory_order_acquire) == done; };
    if (spin_until<Atom>(finished)) {
      return;
    }
#ifdef PLATFORM_SEED_LOST_WAKEUP
    // A model checking build may announce the sleep blindly, overwriting a
    // completion that came in meanwhile, to show the checker catches the
    // wake-up that is then never sent.
    self.now.store(asleep, std::memory_order_relaxed);
#else
    std::uint32_t expected = waiting;
    if (!self.now.compare_exchange_strong(expected, asleep, std::memory_order_acq_rel)) {
      return;  // finished between the spin and the sleep
    }
#endif
    wait_while(self.now, asleep);
    // The counterpart wakes a sleeper while holding lock_; passing through it
    // makes sure the counterpart is done with `self`.
    lock_.lock();
    lock_.unlock();
  }

  basic_mutex<Atom> lock_;
  queue senders_ PLATFORM_GUARDED_BY(lock_);
  queue receivers_ PLATFORM_GUARDED_BY(lock_);
};

}  // namespace platform
