// A rendezvous channel: a channel with no buffer, where every send meets a
// receive and the value passes directly from the sending thread to the
// receiving one.
//
// Invariants, all guarded by lock_:
//  - At most one of senders_ and receivers_ is non-empty. A thread that finds
//    a counterpart waiting completes the hand-off at once instead of queueing.
//  - Both queues are first-in, first-out: values pass in the order their
//    senders arrived, and receivers are served in the order they arrived.
//  - A waiter lives on the stack of a thread blocked in send or receive, and
//    is in a queue exactly while that thread waits for a counterpart. The
//    counterpart unlinks it, moves the value into or out of it,
//    and marks it done, all before releasing lock_.
//  - A waiter still spinning is marked done with no further access, so its
//    thread may return at once. A waiter that went to sleep is woken while
//    the counterpart still holds lock_, and its thread takes lock_ once more
//    before returning, so the counterpart has stopped touching the waiter by
//    the time it goes out of scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/mutex.h"
#include "platform/park.h"
#include "platform/spin.h"

namespace platform {

// A channel of capacity zero carrying values of type T between any number of
// senders and receivers. Each value sent is received exactly once, in the
// order its sender arrived. The channel is constant-initialized and trivially
// destructible, so a constinit channel is never torn down under a thread that
// still uses it while the process exits.
template <class T>
class channel {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "a hand-off happens under the channel's lock and must not throw");

 public:
  constexpr channel() noexcept = default;
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Offers `value` and returns once a receiver has taken it.
  void send(T value) {
    lock_.lock();
    if (waiter* receiver = pop(receivers_)) {
      receiver->item.emplace(std::move(value));
      finish(*receiver);
      return;
    }
    waiter self(std::move(value));
    push(senders_, self);
    lock_.unlock();
    park(self);
  }

  // Waits for a sender and returns the value it offered.
  T receive() {
    lock_.lock();
    if (waiter* sender = pop(senders_)) {
      T value = std::move(*sender->item);
      finish(*sender);
      return value;
    }
    waiter self;
    push(receivers_, self);
    lock_.unlock();
    park(self);
    return std::move(*self.item);
  }

 private:
  // A waiter's state: waiting (spinning), asleep, or done once its
  // counterpart has completed the hand-off.
  static constexpr std::uint32_t waiting = 0;
  static constexpr std::uint32_t asleep = 1;
  static constexpr std::uint32_t done = 2;

  // A thread blocked in send or receive.
  struct waiter {
    waiter() = default;
    explicit waiter(T value) : item(std::move(value)) {}

    std::optional<T> item;                    // a sender's value, or a receiver's slot for one
    waiter* next = nullptr;                   // guarded by lock_
    std::atomic<std::uint32_t> now{waiting};  // made done by the counterpart, under lock_
  };

  // A first-in, first-out list of waiters, linked through waiter::next.
  struct queue {
    waiter* head = nullptr;
    waiter* tail = nullptr;
  };

  static void push(queue& q, waiter& w) {
    (q.tail != nullptr ? q.tail->next : q.head) = &w;
    q.tail = &w;
  }

  static waiter* pop(queue& q) {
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
  void finish(waiter& w) {
    if (w.now.exchange(done, std::memory_order_acq_rel) == asleep) {
      wake_one(w.now);
    }
    lock_.unlock();
  }

  // Blocks until a counterpart has finished `self`.
  void park(waiter& self) {
    const auto finished = [&self] { return self.now.load(std::memory_order_acquire) == done; };
    if (spin_until(finished)) {
      return;
    }
    std::uint32_t expected = waiting;
    if (!self.now.compare_exchange_strong(expected, asleep, std::memory_order_acq_rel)) {
      return;  // finished between the spin and the sleep
    }
    wait_while(self.now, asleep);
    // The counterpart wakes a sleeper while holding lock_; passing through it
    // makes sure the counterpart is done with `self`.
    const std::lock_guard pass(lock_);
  }

  mutex lock_;
  queue senders_;    // guarded by lock_
  queue receivers_;  // guarded by lock_
};

}  // namespace platform
