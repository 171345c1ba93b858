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
//    counterpart unlinks it, moves the value between the two threads' slots,
//    and sets its done flag, all before releasing lock_.
//  - A woken thread takes lock_ once more before its waiter goes out of scope,
//    so the counterpart that woke it has stopped touching the waiter by then.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/mutex.h"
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
    std::optional<T> item(std::move(value));
    lock_.lock();
    if (waiter* receiver = pop(receivers_)) {
      receiver->item->emplace(std::move(*item));
      finish(*receiver);
      return;
    }
    waiter self{&item};
    push(senders_, self);
    lock_.unlock();
    park(self);
  }

  // Waits for a sender and returns the value it offered.
  T receive() {
    std::optional<T> item;
    lock_.lock();
    if (waiter* sender = pop(senders_)) {
      T value = std::move(**sender->item);
      finish(*sender);
      return value;
    }
    waiter self{&item};
    push(receivers_, self);
    lock_.unlock();
    park(self);
    return std::move(*item);
  }

 private:
  // A thread blocked in send or receive.
  struct waiter {
    std::optional<T>* item;              // a sender's value, or a receiver's empty slot for one
    waiter* next = nullptr;              // guarded by lock_
    std::atomic<std::uint32_t> done{0};  // set to 1 by the counterpart, under lock_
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

  // Wakes a waiter whose hand-off is complete, then releases lock_.
  void finish(waiter& w) {
    w.done.store(1, std::memory_order_release);
    w.done.notify_one();
    lock_.unlock();
  }

  // Blocks until a counterpart has finished `self`.
  void park(waiter& self) {
    if (!spin_until([&self] { return self.done.load(std::memory_order_acquire) != 0; })) {
      self.done.wait(0, std::memory_order_acquire);
    }
    // The counterpart sets done and wakes us while holding lock_; passing
    // through it makes sure the counterpart is done with `self`.
    const std::lock_guard pass(lock_);
  }

  mutex lock_;
  queue senders_;    // guarded by lock_
  queue receivers_;  // guarded by lock_
};

}  // namespace platform
