// A rendezvous channel: a channel with no buffer, where every send meets a
// receive and the value passes directly from the sending thread to the
// receiving one, until the channel is closed.
//
// Invariants:
//  - At most one of senders_ and receivers_ is non-empty (guarded by lock_).
//    A thread that finds a counterpart waiting completes the hand-off at
//    once instead of queueing.
//  - Both queues are first-in, first-out: values pass in the order their
//    senders arrived, and receivers are served in the order they arrived.
//  - Once closed_ is set (under lock_) it stays set, and both queues stay
//    empty: close unlinks every waiter, and nothing queues after it.
//  - A waiter lives on the stack of a thread blocked in send or receive, and
//    is in a queue exactly while that thread waits for a counterpart. The
//    counterpart (or close) unlinks it, and moves the value into or out of
//    it, under lock_, releases lock_, and only then marks it: done, or
//    closed, which leaves its item as it was (a sender's value in it, a
//    receiver's slot empty).
//  - A waiter's item belongs to its own thread until the waiter is queued,
//    to whoever holds lock_ while it is queued, to the thread that unlinked
//    it until it is marked, and to its own thread again once it is marked:
//    marking it publishes the hand-off (release), and its thread sees the
//    mark (acquire) before it touches the item.
//  - Marking a waiter is the marking thread's last touch of the waiter and
//    of the channel; a sleeping waiter is then woken by its address alone. So
//    a waiter's thread may return, and destroy the channel, the moment it
//    sees the mark.
//  - Nothing sleeps or wakes a thread while holding lock_: every wait and
//    every wake-up comes after lock_ is released.
//
// A waiter's state word:
//
//   state     set by                       from      order
//   waiting   its own thread, when made    -         -
//   asleep    its own thread, to sleep     waiting   -
//   done      the counterpart, after lock_ either    release (the hand-off)
//   closed    close, after lock_           either    release
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include <channels/api.h>
#include <channels/cell.h>
#include <channels/mutex.h>
#include <channels/park.h>
#include <channels/result.h>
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
// taken its value. Once closed, it passes nothing more: every call on it
// returns closed, a send with its value handed back.
//
// No call throws. Every call but close may block on the channel's lock for
// as long as another call holds it, which is never across a wait.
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

  // Offers `value` and returns ok once a receiver has taken it; or returns
  // closed, with `value` handed back, if the channel is closed before a
  // receiver takes it.
  result<T> send(T value) CHANNELS_EXCLUDES(lock_) { return offer(std::move(value), true); }

  // Hands `value` to a receiver only if one is waiting now, and returns ok;
  // otherwise returns at once, not_ready or closed, with `value` handed back.
  result<T> try_send(T value) CHANNELS_EXCLUDES(lock_) { return offer(std::move(value), false); }

  // Waits for a sender and returns ok with the value it offered; or returns
  // closed, with no value, if the channel is closed before a sender comes.
  result<T> receive() CHANNELS_EXCLUDES(lock_) { return take(true); }

  // Takes a value only if a sender is waiting now, and returns ok with it;
  // otherwise returns at once, not_ready or closed, with no value.
  result<T> try_receive() CHANNELS_EXCLUDES(lock_) { return take(false); }

  // Closes the channel for good. Every waiting receiver returns closed with
  // no value, and every waiting sender returns closed with its own value
  // handed back, never passed; every later call returns closed at once.
  // Closing a closed channel does nothing. Never waits for a counterpart.
  // Like a wake-up, it touches the channel last when it releases the lock:
  // a thread it ends may destroy the channel at once.
  void close() CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    closed_ = true;
    waiter* const senders = take_all(senders_);
    waiter* const receivers = take_all(receivers_);
    lock_.unlock();
    mark_all(senders, closed);
    mark_all(receivers, closed);
  }

  // Receives values until the channel is closed: `for (T value : ch)`. Each
  // step is a receive; the range ends at the first that returns closed.
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(channel& ch) : channel_(&ch) { ++*this; }

    // The value received last, to move from.
    T&& operator*() const noexcept { return std::move(*received_); }

    // Receives the next value.
    iterator& operator++() {
      result<T> got = channel_->receive();
      received_.reset();
      if (got) {
        received_.emplace(*std::move(got));
      }
      return *this;
    }
    void operator++(int) { ++*this; }

    friend bool operator==(const iterator& it, std::default_sentinel_t /*end*/) noexcept {
      return !it.received_.has_value();
    }

   private:
    channel* channel_ = nullptr;
    mutable std::optional<T> received_;  // empty once the channel is closed
  };

  // The values received until the channel is closed, each received as the
  // range reaches it.
  iterator begin() { return iterator(*this); }
  static std::default_sentinel_t end() noexcept { return {}; }

 private:
  // A waiter's state: waiting (spinning), asleep, and once another thread has
  // unlinked it, done (the hand-off completed) or closed (close ended it).
  static constexpr std::uint32_t waiting = 0;
  static constexpr std::uint32_t asleep = 1;
  static constexpr std::uint32_t done = 2;
  static constexpr std::uint32_t closed = 3;

  // Marking a waiter releases the hand-off to it, and its thread acquires it
  // by seeing the mark; that is all the order the states need. The sleep and
  // the wake-up need none: wait_while compares the state and sleeps as one
  // step against wake_one.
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
    waiter* next = nullptr;              // set by push under lock_; read by pop under it, or by close
                                         // once it has unlinked the waiter
    Atom<std::uint32_t> state{waiting};  // marked by whoever unlinked it, after lock_
  };

  // A first-in, first-out list of waiters, linked through waiter::next.
  struct queue {
    waiter* head = nullptr;
    waiter* tail = nullptr;
  };

  // The send of send and try_send: hands `value` to the first waiting
  // receiver; otherwise, if `wait`, queues it and waits for a receiver or a
  // close, and if not, returns not_ready with `value` back.
  result<T> offer(T&& value, bool wait) CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    if (closed_) {
      lock_.unlock();
      return result<T>(status::closed, std::move(value));
    }
    if (waiter* receiver = pop(receivers_)) {
      receiver->item.access().emplace(std::move(value));
      unlock_and_mark_done(*receiver);
      return result<T>(status::ok);
    }
    if (!wait) {
      lock_.unlock();
      return result<T>(status::not_ready, std::move(value));
    }
    waiter self(std::move(value));
    push(senders_, self);
    lock_.unlock();
    const std::uint32_t mark = wait_done(self);
    if (mark == done) {
      return result<T>(status::ok);
    }
    return result<T>(status::closed, std::move(*self.item.access()));
  }

  // The receive of receive and try_receive: takes the value of the first
  // waiting sender; otherwise, if `wait`, queues a slot and waits for a
  // sender or a close, and if not, returns not_ready.
  result<T> take(bool wait) CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    if (closed_) {
      lock_.unlock();
      return result<T>(status::closed);
    }
    if (waiter* sender = pop(senders_)) {
      T value = std::move(*sender->item.access());
      unlock_and_mark_done(*sender);
      return result<T>(status::ok, std::move(value));
    }
    if (!wait) {
      lock_.unlock();
      return result<T>(status::not_ready);
    }
    waiter self;
    push(receivers_, self);
    lock_.unlock();
    const std::uint32_t mark = wait_done(self);
    if (mark == done) {
      return result<T>(status::ok, std::move(*self.item.access()));
    }
    return result<T>(status::closed);
  }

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

  // Unlinks every waiter of `q` at once and returns the first; they stay
  // linked to one another through next.
  static waiter* take_all(queue& q) {
    waiter* const first = q.head;
    q = queue{};
    return first;
  }

  // Releases lock_, then marks an unlinked waiter's hand-off complete and
  // wakes it if it sleeps. The order is what lets the waiter's thread destroy
  // the channel as soon as it sees done.
  void unlock_and_mark_done(waiter& w) CHANNELS_RELEASE(lock_) {
    lock_.unlock();
    mark_done(w, done);
  }

  // Marks an unlinked waiter `how` (done or closed) and wakes it if it
  // sleeps; takes no lock.
  static void mark_done(waiter& w, std::uint32_t how) {
    // Taken first: once marked, the waiter may be gone.
    Atom<std::uint32_t>* const word = &w.state;
    if (word->exchange(how, completion) == asleep) {
      wake_one(word);
    }
  }

  // Marks `how` every waiter of a list that take_all unlinked, first to last.
  static void mark_all(waiter* w, std::uint32_t how) {
    while (w != nullptr) {
      waiter* const next = w->next;  // read first: once marked, w may be gone
      mark_done(*w, how);
      w = next;
    }
  }

  // Blocks until another thread has marked `self`, and returns the mark:
  // done or closed. Touches nothing of the channel: the channel may be gone
  // by the time it returns.
  static std::uint32_t wait_done(waiter& self) {
    std::uint32_t seen = waiting;
    const auto finished = [&self, &seen] {
      seen = self.state.load(observe);
      return seen >= done;
    };
    if (spin_until<Atom>(finished)) {
      return seen;
    }
    // Acquire for the failure, which finds the waiter marked; the one-order
    // form gives the success the same order, which it does not need.
    std::uint32_t expected = waiting;
    if (!self.state.compare_exchange_strong(expected, asleep, observe)) {
      return expected;  // marked between the spin and the sleep
    }
    return wait_while(self.state, asleep);
  }

  basic_mutex<Atom> lock_;
  queue senders_ CHANNELS_GUARDED_BY(lock_);
  queue receivers_ CHANNELS_GUARDED_BY(lock_);
  bool closed_ CHANNELS_GUARDED_BY(lock_) = false;
};

}  // namespace channels
