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
//    counterpart unlinks it and moves the value into or out of it under
//    lock_, releases lock_, and only then marks it done.
//  - A waiter's item belongs to its own thread until the waiter is queued,
//    to whoever holds lock_ while it is queued, to the counterpart that
//    unlinked it until it is done, and to its own thread again once it is
//    done: marking it done publishes the hand-off (release), and its thread
//    sees done (acquire) before it touches the item.
//  - Marking a waiter done is the counterpart's last touch of the waiter and
//    of the channel; a sleeping waiter is then woken by its address alone. So
//    a waiter's thread may return, and destroy the channel, the moment it
//    sees done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <channels/api.h>
#include <channels/cell.h>
#include <channels/mutex.h>
#include <channels/park.h>
#include <channels/spin.h>
#include <channels/thread_safety.h>

namespace channels {

// What a channel can carry: an object (not a reference, an array or void;
// send a pointer, or a std::reference_wrapper, to hand over a reference)
// that moves without throwing, as a hand-off moves it under the channel's
// lock. Move-only types are fine.
template <class T>
concept channel_value = std::is_object_v<T> && !std::is_array_v<T> && std::is_nothrow_move_constructible_v<T>;

// A channel of capacity zero carrying values of type T between any number of
// senders and receivers. Each value sent is received exactly once, in the
// order its sender arrived, and a send returns only after a receiver has
// taken its value.
//
// The channel is constant-initialized and trivially destructible, so a
// constinit channel is never torn down under a thread that still uses it
// while the process exits. It may be destroyed by a thread as soon as that
// thread's own last call on it has returned and no other call will begin on
// it, even while its counterpart's call is still returning: a receiver may
// delete a reply channel the moment its receive hands it the reply.
//
// Atom and Cell are the atomic type and the cell type for data handed between
// threads (std::atomic and channels::cell); a model checker substitutes its
// own. The atomic type brings the hooks that basic_mutex (mutex.h) names.
template <channel_value T, template <class> class Atom = std::atomic, template <class> class Cell = cell>
class channel {
 public:
  constexpr channel() noexcept = default;
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Offers `value` and returns once a receiver has taken it.
  void send(T value) CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    if (waiter* receiver = pop(receivers_)) {
      receiver->item.access().emplace(std::move(value));
      unlock_and_mark_done(*receiver);
      return;
    }
    waiter self(std::move(value));
    push(senders_, self);
    lock_.unlock();
    wait_done(self);
  }

  // Waits for a sender and returns the value it offered.
  T receive() CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    if (waiter* sender = pop(senders_)) {
      T value = std::move(*sender->item.access());
      unlock_and_mark_done(*sender);
      return value;
    }
    waiter self;
    push(receivers_, self);
    lock_.unlock();
    wait_done(self);
    return std::move(*self.item.access());
  }

 private:
  // A waiter's state: waiting (spinning), asleep, or done once its
  // counterpart has completed the hand-off.
  static constexpr std::uint32_t waiting = 0;
  static constexpr std::uint32_t asleep = 1;
  static constexpr std::uint32_t done = 2;

  // Marking a waiter done releases the hand-off to it, and its thread
  // acquires it by seeing done; that is all the order the states need. The
  // sleep and the wake-up need none: wait_while compares the state and
  // sleeps as one step against wake_one.
  static constexpr std::memory_order completion = std::memory_order_release;
  static constexpr std::memory_order observe = std::memory_order_acquire;

  // The size of a cache line on the common processors (x86-64, most ARM
  // cores), and so the alignment that keeps a waiter on a line of its own.
  static constexpr std::size_t line = 64;

  // A thread blocked in send or receive. It starts a line, so that a small
  // item and the state share one and the counterpart's hand-off moves a
  // single line between cores, and nothing else on its thread's stack shares
  // that line.
  struct alignas(line) waiter {
    waiter() = default;
    explicit waiter(T value) : item(std::optional<T>(std::move(value))) {}

    Cell<std::optional<T>> item;         // a sender's value, or a receiver's slot for one
    waiter* next = nullptr;              // touched only by push and pop, under lock_
    Atom<std::uint32_t> state{waiting};  // made done by the counterpart, after lock_
  };

  // A first-in, first-out list of waiters, linked through waiter::next.
  struct queue {
    waiter* head = nullptr;
    waiter* tail = nullptr;
  };

  void push(queue& q, waiter& w) CHANNELS_REQUIRES(lock_) {
    (q.tail != nullptr ? q.tail->next : q.head) = &w;
    q.tail = &w;
  }

  waiter* pop(queue& q) CHANNELS_REQUIRES(lock_) {
    waiter* w = q.head;
    if (w != nullptr) {
      q.head = w->next;
      if (q.head == nullptr) {
        q.tail = nullptr;
      }
    }
    return w;
  }

  // Releases lock_, then marks an unlinked waiter's hand-off complete and
  // wakes it if it sleeps. The order is what lets the waiter's thread destroy
  // the channel as soon as it sees done.
  void unlock_and_mark_done(waiter& w) CHANNELS_RELEASE(lock_) {
    lock_.unlock();
    mark_done(w);
  }

  // Marks an unlinked waiter done and wakes it if it sleeps; takes no lock.
  static void mark_done(waiter& w) {
    // Taken first: once done, the waiter may be gone.
    Atom<std::uint32_t>* const word = &w.state;
    if (word->exchange(done, completion) == asleep) {
      wake_one(word);
    }
  }

  // Blocks until a counterpart has finished `self`. Touches nothing of the
  // channel: the channel may be gone by the time it returns.
  static void wait_done(waiter& self) {
    const auto finished = [&self] { return self.state.load(observe) == done; };
    if (spin_until<Atom>(finished)) {
      return;
    }
    // Acquire for the failure, which finds the waiter done; the one-order
    // form gives the success the same order, which it does not need.
    std::uint32_t expected = waiting;
    if (!self.state.compare_exchange_strong(expected, asleep, observe)) {
      return;  // finished between the spin and the sleep
    }
    wait_while(self.state, asleep);
  }

  basic_mutex<Atom> lock_;
  queue senders_ CHANNELS_GUARDED_BY(lock_);
  queue receivers_ CHANNELS_GUARDED_BY(lock_);
};

}  // namespace channels
