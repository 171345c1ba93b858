// A rendezvous channel: a channel with no buffer, where every send meets a
// receive and the value passes directly from the sending thread to the
// receiving one, until the channel is closed.
//
// Invariants:
//  - A thread that finds a counterpart waiting completes the hand-off at
//    once instead of queueing, so when a waiter queues, the other queue holds
//    no live waiter (one a counterpart could still claim). Only a select with
//    a send and a receive on this one channel queues a waiter in each, and a
//    select never meets itself.
//  - Both queues are first-in, first-out: values pass in the order their
//    senders arrived, and receivers are served in the order they arrived.
//  - Once closed_ is set (under lock_) it stays set, and both queues stay
//    empty: close unlinks every waiter, and nothing queues after it.
//  - A waiter lives on the stack of a thread blocked in send or receive, in a
//    case of a select (select.h), or in the frame of a coroutine suspended in
//    async_send, async_receive or a case of its select or deadline call
//    (coroutine.h), and is in a queue exactly
//    while its thread or coroutine waits for a counterpart. Threads' and
//    coroutines' waiters share the queues, in the order they came. The
//    counterpart (or close) unlinks it, and moves the value into or out of it,
//    under lock_, releases lock_, and only then marks it: done, or closed,
//    which leaves its item as it was (a sender's value in it, a receiver's
//    slot empty). Or its own thread, whose deadline passed, unlinks it under
//    lock_ while it is still queued, and it is never marked; a thread that
//    finds its waiter already unlinked waits for the mark, which is on its
//    way, and the hand-off or the close wins.
//  - A select's waiters share one selection, which at most one of them wins.
//    Whoever unlinks a select's waiter claims its selection, under lock_,
//    before it touches the waiter's item: a waiter whose selection another
//    case or the select itself has claimed is dead, and is dropped unseen.
//  - A waiter's item belongs to its own thread until the waiter is queued,
//    to whoever holds lock_ while it is queued, to the thread that unlinked
//    (and claimed) it until it is marked, and to its own thread again once
//    it is marked: marking it publishes the hand-off (release), and its
//    thread sees the mark (acquire) before it touches the item.
//  - Marking a waiter is the marking thread's last touch of the waiter and
//    of the channel; a sleeping waiter is then woken by its address alone. So
//    a waiter's thread may return, and destroy the channel, the moment it
//    sees the mark. A coroutine's waiter is marked and then posted to its
//    executor, and the post is the last touch: the coroutine resumes only
//    after it, and may then destroy the channel.
//  - Nothing sleeps or wakes a thread while holding lock_: every wait and
//    every wake-up comes after lock_ is released.
//
// A waiter's state word (a select's waiters share their selection's):
//
//   state     set by                       from      order
//   waiting   its own thread, when made    -         -
//   asleep    its own thread, to sleep     waiting   -
//   done      the counterpart, after lock_ either    release (the hand-off)
//   closed    close, after lock_           either    release
//
// A waiter withdrawn at its deadline stays asleep: no other thread can reach
// it once it is out of the queue. A coroutine's waiter never sleeps: it is
// marked done or closed while its coroutine is suspended, and the post that
// follows orders the mark before the coroutine resumes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include <channels/aligned_box.h>
#include <channels/api.h>
#include <channels/cell.h>
#include <channels/mutex.h>
#include <channels/park.h>
#include <channels/result.h>
#include <channels/spin.h>
#include <channels/thread_safety.h>

namespace channels {

namespace detail {

// A waiter's state: waiting (spinning), asleep, and once another thread has
// unlinked it, done (the hand-off completed) or closed (close ended it).
inline constexpr std::uint32_t waiting = 0;
inline constexpr std::uint32_t asleep = 1;
inline constexpr std::uint32_t done = 2;
inline constexpr std::uint32_t closed = 3;

// Marking a waiter releases the hand-off to it, and its thread acquires it
// by seeing the mark; that is all the order the states need. The sleep and
// the wake-up need none: wait_while compares the state and sleeps as one
// step against wake_one.
inline constexpr std::memory_order completion = std::memory_order_release;
inline constexpr std::memory_order observe = std::memory_order_acquire;

// How long a call waits for a counterpart: for as long as it takes, or
// until a time point of some clock; a try call's deadline is `past`.
struct forever {};
inline constexpr std::chrono::steady_clock::time_point past = std::chrono::steady_clock::time_point::min();

// Whether a call that waits `until` gives up before it queues.
inline bool passed(forever /*until*/) { return false; }
template <class Clock, class Duration>
bool passed(const std::chrono::time_point<Clock, Duration>& deadline) {
  return Clock::now() >= deadline;
}

// The deadline `timeout` from now on the steady clock, rounded up; or the
// clock's last time point, which never comes, where the deadline would lie
// past it (compared in floating point, where no duration overflows).
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_after(const std::chrono::duration<Rep, Period>& timeout) {
  using clock = std::chrono::steady_clock;
  using seconds = std::chrono::duration<double>;
  const clock::time_point now = clock::now();
  if (seconds(timeout) >= seconds(clock::time_point::max() - now)) {
    return clock::time_point::max();
  }
  return now + std::chrono::ceil<clock::duration>(timeout);
}

// Calls `wait(until)` with the deadline `timeout` from now (steady_after),
// or with forever where that deadline never comes.
template <class Rep, class Period, class Wait>
decltype(auto) within(const std::chrono::duration<Rep, Period>& timeout, Wait wait) {
  const std::chrono::steady_clock::time_point deadline = steady_after(timeout);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    return wait(forever());
  }
  return wait(deadline);
}

// `deadline`, of any clock, as a time point of the steady clock: as far
// from now as it is on its own clock.
template <class Clock, class Duration>
std::chrono::steady_clock::time_point steady_at(const std::chrono::time_point<Clock, Duration>& deadline) {
  if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
    return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
  } else {
    return steady_after(deadline - Clock::now());
  }
}

// Marks `how` (done or closed) the state word of a waiter that the calling
// thread unlinked, and wakes its thread if it sleeps; takes no lock. The
// mark is the caller's last touch of the waiter: its thread may return the
// moment it sees it.
template <template <class> class Atom>
void mark(Atom<std::uint32_t>& state, std::uint32_t how) {
  // Taken first: once marked, the waiter may be gone.
  Atom<std::uint32_t>* const word = &state;
  if (word->exchange(how, completion) == asleep) {
    wake_one(word);
  }
}

// Blocks until another thread has marked the waiter whose state word is
// `state`, and returns the mark: done or closed; or, waiting `until` a
// deadline that passes first, returns with the state asleep, the waiter
// still queued or about to be marked. Touches nothing but the word.
template <template <class> class Atom, class Until>
std::uint32_t wait_marked(Atom<std::uint32_t>& state, const Until& until) {
  std::uint32_t seen = waiting;
  const auto finished = [&state, &seen] {
    seen = state.load(observe);
    return seen >= done;
  };
  if (spin_until<Atom>(finished)) {
    return seen;
  }
  // Acquire for the failure, which finds the waiter marked; the one-order
  // form gives the success the same order, which it does not need.
  std::uint32_t expected = waiting;
  if (!state.compare_exchange_strong(expected, asleep, observe)) {
    return expected;  // marked between the spin and the sleep
  }
  if constexpr (std::is_same_v<Until, forever>) {
    return wait_while(state, asleep);
  } else {
    return wait_while_until(state, asleep, until);
  }
}

// What the waiters of one select share: the word their thread sleeps on,
// and which of them won. It lives in the select's frame, which outlives
// every one of its waiters' time in a queue.
template <template <class> class Atom>
struct selection {
  // The claim before any: the select is open to every counterpart.
  static constexpr std::uint32_t open = 0;
  // The claim of a select that gave up: no counterpart may take it.
  static constexpr std::uint32_t withdrawn = ~std::uint32_t{0};

  // Claims the selection `as` (a case's number, from 1) and returns true if
  // it is open; returns false, changing nothing, if it was claimed already.
  // A counterpart or close claims it under the lock of the channel whose
  // queue holds the waiter; the select itself, at its deadline, with no
  // lock (a coroutine's select, by its executor's timer). The claim orders
  // nothing: the lock orders what a claimant does next, and the mark (or
  // the post) publishes it.
  bool claim(std::uint32_t as) {
    std::uint32_t expected = open;
    return won.compare_exchange_strong(expected, as, std::memory_order_relaxed);
  }

  Atom<std::uint32_t> state{waiting};  // as a plain waiter's; marked by the winner's counterpart
  Atom<std::uint32_t> won{open};       // open, the winning case's number, or withdrawn; see claim
};

// A coroutine suspended in a channel's queue, and how to resume it: `post`
// hands the coroutine whose frame is at `handle` to `executor`, to be
// resumed there (coroutine.h fills it in for each kind of executor). Plain
// words, so that the channel needs nothing of <coroutine>.
struct resumer {
  void (*post)(void* executor, void* handle) noexcept = nullptr;
  void* executor = nullptr;
  void* handle = nullptr;
};

// How to complete a waiter once the lock is released, taken from it while
// the lock is held: mark its state word (its own, or its select's), waking
// its thread if it sleeps; or, for a coroutine's waiter, mark it and post the
// coroutine. Either is the completing thread's last touch of the waiter.
template <template <class> class Atom>
struct completer {
  Atom<std::uint32_t>* word = nullptr;  // null: nothing to complete
  resumer coroutine;                    // a coroutine's waiter: a copy, as the post ends the frame's safety

  void operator()(std::uint32_t how) const {
    if (coroutine.post == nullptr) {
      mark(*word, how);
      return;
    }
    // Nothing sleeps on the word of a coroutine that is suspended; the post
    // orders the mark before the coroutine resumes and reads it.
    word->store(how, completion);
    coroutine.post(coroutine.executor, coroutine.handle);
  }
};

template <template <class> class Atom, class... Cases>
class select_call;  // select.h: one select over cases of channels

}  // namespace detail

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
// No call throws. Every call may block on the channel's lock for as long as
// another call holds it, which is never across a wait; a deadline's wait for
// the lock, and for a counterpart already finishing its hand-off, is not
// bounded by the deadline.
//
// The channel is constant-initialized and trivially destructible, so a
// constinit channel is never torn down under a thread that still uses it
// while the process exits. It may be destroyed by a thread as soon as that
// thread's own last call on it has returned and no other call will begin on
// it, even while its counterpart's call is still returning: a receiver may
// delete a reply channel the moment its receive hands it the reply.
//
// Atom and Cell are the atomic type and the cell type for data handed between
// threads (std::atomic and channels::detail::cell); a model checker substitutes its
// own. The atomic type brings the hooks that basic_mutex (mutex.h) names.
template <channel_value T, template <class> class Atom = std::atomic,
          template <class> class Cell = detail::cell>
class channel {
 public:
  constexpr channel() noexcept = default;
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Offers `value` and returns ok once a receiver has taken it; or returns
  // closed, with `value` handed back, if the channel is closed before a
  // receiver takes it.
  result<T> send(T value) CHANNELS_EXCLUDES(lock_) { return offer(std::move(value), detail::forever()); }

  // Hands `value` to a receiver only if one is waiting now, and returns ok;
  // otherwise returns at once, not_ready or closed, with `value` handed back.
  result<T> try_send(T value) CHANNELS_EXCLUDES(lock_) {
    return offer(std::move(value), detail::past, status::not_ready);
  }

  // As send, but gives up at `deadline` (a time point of any clock): then
  // withdraws, and returns timeout with `value` handed back. A receiver that
  // takes the value as the deadline passes wins: the call returns ok, and
  // the value is never both passed and handed back. A deadline already past
  // gives a counterpart waiting now the value, as try_send does.
  template <class Clock, class Duration>
  result<T> send_until(T value, const std::chrono::time_point<Clock, Duration>& deadline)
      CHANNELS_EXCLUDES(lock_) {
    return offer(std::move(value), deadline);
  }

  // send_until a deadline `timeout` from now, on the steady clock; a timeout
  // past the clock's range waits as send does.
  template <class Rep, class Period>
  result<T> send_for(T value, const std::chrono::duration<Rep, Period>& timeout) CHANNELS_EXCLUDES(lock_) {
    return detail::within(timeout, [&](const auto& until) { return offer(std::move(value), until); });
  }

  // Waits for a sender and returns ok with the value it offered; or returns
  // closed, with no value, if the channel is closed before a sender comes.
  result<T> receive() CHANNELS_EXCLUDES(lock_) { return take(detail::forever()); }

  // Takes a value only if a sender is waiting now, and returns ok with it;
  // otherwise returns at once, not_ready or closed, with no value.
  result<T> try_receive() CHANNELS_EXCLUDES(lock_) { return take(detail::past, status::not_ready); }

  // As receive, but gives up at `deadline` (a time point of any clock), and
  // then returns timeout with no value. A sender whose value it takes as the
  // deadline passes wins: the call returns ok with the value, never losing
  // it. A deadline already past takes the value of a sender waiting now, as
  // try_receive does.
  template <class Clock, class Duration>
  result<T> receive_until(const std::chrono::time_point<Clock, Duration>& deadline) CHANNELS_EXCLUDES(lock_) {
    return take(deadline);
  }

  // receive_until a deadline `timeout` from now, on the steady clock; a
  // timeout past the clock's range waits as receive does.
  template <class Rep, class Period>
  result<T> receive_for(const std::chrono::duration<Rep, Period>& timeout) CHANNELS_EXCLUDES(lock_) {
    return detail::within(timeout, [&](const auto& until) { return take(until); });
  }

  // Closes the channel for good. Every waiting receiver returns closed with
  // no value, and every waiting sender returns closed with its own value
  // handed back, never passed; every later call returns closed at once. A
  // select waiting on the channel (and on no case that completes first)
  // returns closed for its case on it.
  // Closing a closed channel does nothing. Never waits for a counterpart.
  // Like a wake-up, it touches the channel last when it releases the lock:
  // a thread it ends may destroy the channel at once.
  void close() CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    closed_ = true;
    waiter* const senders = pop_all(senders_);
    waiter* const receivers = pop_all(receivers_);
    lock_.unlock();
    mark_all(senders, detail::closed);
    mark_all(receivers, detail::closed);
  }

  // The awaitable of a coroutine's send (if `sends`) or receive, resumed on
  // `Executor`, or if that is void, on the executor the coroutine's promise
  // names (coroutine.h).
  template <bool sends, class Executor>
  class basic_awaitable;

  // `co_await ch.async_send(value)`: send, made by a coroutine, which
  // suspends while it waits instead of blocking its thread. It waits in the
  // same queue as threads do, served in the order it came, and is resumed by
  // posting it to an executor: `on`, or the one its promise names (see
  // coroutine.h, which defines these).
  basic_awaitable<true, void> async_send(T value);
  template <class Executor>
  basic_awaitable<true, Executor> async_send(T value, Executor& on);

  // `co_await ch.async_receive()`: receive, made by a coroutine, as
  // async_send is send.
  basic_awaitable<false, void> async_receive();
  template <class Executor>
  basic_awaitable<false, Executor> async_receive(Executor& on);

  // The awaitable of a coroutine's send (if `sends`) or receive with a
  // deadline, resumed on `Executor`, or if that is void, on the executor the
  // coroutine's promise names, which must keep timers (coroutine.h).
  template <bool sends, class Executor>
  class deadline_awaitable;

  // `co_await ch.async_send_until(value, deadline)`: send_until, made by a
  // coroutine, as async_send is send; at the deadline (a time point of any
  // clock, taken as as far from now on the steady clock) the executor's
  // timer withdraws it. `on` must be a timed_executor (executor.h), and the
  // coroutine must make the call on its thread.
  template <class Clock, class Duration>
  deadline_awaitable<true, void> async_send_until(T value,
                                                  const std::chrono::time_point<Clock, Duration>& deadline);
  template <class Clock, class Duration, class Executor>
  deadline_awaitable<true, Executor> async_send_until(
      T value, const std::chrono::time_point<Clock, Duration>& deadline, Executor& on);

  // `co_await ch.async_send_for(value, timeout)`: async_send_until a
  // deadline `timeout` from now; a timeout past the clock's range never ends.
  template <class Rep, class Period>
  deadline_awaitable<true, void> async_send_for(T value, const std::chrono::duration<Rep, Period>& timeout) {
    return async_send_until(std::move(value), detail::steady_after(timeout));
  }
  template <class Rep, class Period, class Executor>
  deadline_awaitable<true, Executor> async_send_for(T value,
                                                    const std::chrono::duration<Rep, Period>& timeout,
                                                    Executor& on) {
    return async_send_until(std::move(value), detail::steady_after(timeout), on);
  }

  // `co_await ch.async_receive_until(deadline)`: receive_until, made by a
  // coroutine, as async_send_until is send_until.
  template <class Clock, class Duration>
  deadline_awaitable<false, void> async_receive_until(
      const std::chrono::time_point<Clock, Duration>& deadline);
  template <class Clock, class Duration, class Executor>
  deadline_awaitable<false, Executor> async_receive_until(
      const std::chrono::time_point<Clock, Duration>& deadline, Executor& on);

  // `co_await ch.async_receive_for(timeout)`: async_receive_until a deadline
  // `timeout` from now.
  template <class Rep, class Period>
  deadline_awaitable<false, void> async_receive_for(const std::chrono::duration<Rep, Period>& timeout) {
    return async_receive_until(detail::steady_after(timeout));
  }
  template <class Rep, class Period, class Executor>
  deadline_awaitable<false, Executor> async_receive_for(const std::chrono::duration<Rep, Period>& timeout,
                                                        Executor& on) {
    return async_receive_until(detail::steady_after(timeout), on);
  }

  template <bool sends>
  class basic_case;
  // A send that a select (select.h) may make on this channel: it holds its
  // value until a select sends it, and hands it back otherwise.
  using send_case = basic_case<true>;
  // A receive that a select may make on this channel: it holds the value
  // received once a select has received it.
  using receive_case = basic_case<false>;

  // A send of `value` for a select (select.h) to make: `select(ch.sending(v), ...)`.
  send_case sending(T value) { return send_case(*this, std::move(value)); }

  // A receive for a select to make: `select(ch.receiving(), ...)`.
  receive_case receiving() { return receive_case(*this); }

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
  template <template <class> class, class...>
  friend class detail::select_call;

  // The size of a cache line on the common processors (x86-64, most ARM
  // cores), and so the alignment that keeps a waiter on a line of its own.
  static constexpr std::size_t line = 64;

  using selection = detail::selection<Atom>;

  // A thread blocked in send or receive, or a case of a select. It starts a
  // line, so that a small item and the state share one and the
  // counterpart's hand-off moves a single line between cores, and nothing
  // else on its thread's stack shares that line.
  struct alignas(line) waiter {
    waiter() = default;
    explicit waiter(T value) : item(std::optional<T>(std::move(value))) {}

    Cell<std::optional<T>> item;                 // a sender's value, or a receiver's slot for one
    waiter* next = nullptr;                      // set by push under lock_; read by pop under it, or by close
                                                 // once it has unlinked the waiter
    Atom<std::uint32_t> state{detail::waiting};  // marked by whoever unlinked it, after lock_; a
                                                 // select's waiter uses its selection's instead
    std::uint32_t as = 0;                        // a select's waiter: the claim that makes it the winner
    selection* select = nullptr;                 // a select's waiter: its selection, set before it queues
    const detail::resumer* coroutine = nullptr;  // a coroutine's waiter: how to resume it, in its
                                                 // awaitable; set before it queues
  };

  // A first-in, first-out list of waiters, linked through waiter::next.
  struct queue {
    waiter* head = nullptr;
    waiter* tail = nullptr;
  };

  // The send of every send call: hands `value` to the first waiting
  // receiver; otherwise queues it and waits `until` for a receiver or a
  // close; or, if `until` has passed, returns `missed` with `value` back.
  template <class Until>
  result<T> offer(T&& value, const Until& until, status missed = status::timeout) CHANNELS_EXCLUDES(lock_) {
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
    if (detail::passed(until)) {
      lock_.unlock();
      return result<T>(missed, std::move(value));
    }
    waiter self(std::move(value));
    push(senders_, self);
    lock_.unlock();
    std::uint32_t mark = detail::wait_marked(self.state, until);
    if (mark < detail::done) {
      mark = withdraw(self, true);
    }
    if (mark == detail::done) {
      return result<T>(status::ok);
    }
    return result<T>(mark == detail::closed ? status::closed : missed, std::move(*self.item.access()));
  }

  // The receive of every receive call: takes the value of the first waiting
  // sender; otherwise queues a slot and waits `until` for a sender or a
  // close; or, if `until` has passed, returns `missed` with no value.
  template <class Until>
  result<T> take(const Until& until, status missed = status::timeout) CHANNELS_EXCLUDES(lock_) {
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
    if (detail::passed(until)) {
      lock_.unlock();
      return result<T>(missed);
    }
    waiter self;
    push(receivers_, self);
    lock_.unlock();
    std::uint32_t mark = detail::wait_marked(self.state, until);
    if (mark < detail::done) {
      mark = withdraw(self, false);
    }
    if (mark == detail::done) {
      return result<T>(status::ok, std::move(*self.item.access()));
    }
    return result<T>(mark == detail::closed ? status::closed : missed);
  }

  // A coroutine's send (if `sends`) or receive up to its suspension, `w`
  // its waiter (a sender's with the value in it): completes the hand-off
  // with the first waiting counterpart, or finds the channel closed, marks
  // `w` so and returns false: the coroutine goes on at once. Otherwise queues
  // `w` and returns true: the coroutine suspends, to be posted once a
  // counterpart or a close has marked `w`. Once `w` is queued and the lock
  // released, touches neither `w` nor the channel.
  template <bool sends>
  bool suspends(waiter& w) CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    if (closed_) {
      lock_.unlock();
      w.state.store(detail::closed, std::memory_order_relaxed);
      return false;
    }
    if (waiter* other = pop(sends ? receivers_ : senders_)) {
      pass<sends>(w, *other);
      w.state.store(detail::done, std::memory_order_relaxed);
      unlock_and_mark_done(*other);
      return false;
    }
    push(sends ? senders_ : receivers_, w);
    lock_.unlock();
    return true;
  }

  // Moves the value of a hand-off between `self`, a sender's waiter if
  // `sends` and a receiver's if not, and `other`, the counterpart it met
  // and unlinked, with lock_ held: the sender's value into the receiver's
  // slot. A sender that is `self` is left with no value in hand; a
  // counterpart sender's item keeps what was moved from, as its call,
  // marked done, hands nothing back.
  template <bool sends>
  static void pass(waiter& self, waiter& other) {
    waiter& from = sends ? self : other;
    waiter& to = sends ? other : self;
    to.item.access().emplace(std::move(*from.item.access()));
    if constexpr (sends) {
      from.item.access().reset();
    }
  }

  // After a deadline passed: unlinks `self` from its queue (the senders'
  // if `sender`) if it is still there, and returns `waiting`, the waiter
  // withdrawn. If it is not, a counterpart or a close unlinked it first and
  // is finishing it: waits for that mark, which wins over the deadline, and
  // returns it.
  std::uint32_t withdraw(waiter& self, bool sender) CHANNELS_EXCLUDES(lock_) {
    lock_.lock();
    const bool withdrawn = unlink(sender ? senders_ : receivers_, self);
    lock_.unlock();
    if (withdrawn) {
      return detail::waiting;
    }
    using detail::wait_while;  // or, for a checker's atomic type, the one beside it
    return wait_while(self.state, detail::asleep);
  }

  void push(queue& q, waiter& w) CHANNELS_REQUIRES(lock_) {
    (q.tail != nullptr ? q.tail->next : q.head) = &w;
    q.tail = &w;
  }

  // Unlinks the first waiter of `q` that is the caller's to complete, and
  // returns it, or null if there is none: a thread's own, or a select's
  // whose selection it claims. A select's waiter whose selection is claimed
  // already (another of its cases won, or it gave up) it drops on the way,
  // touching nothing of it after.
  waiter* pop(queue& q) CHANNELS_REQUIRES(lock_) {
    while (waiter* w = q.head) {
      q.head = w->next;
      if (q.head == nullptr) {
        q.tail = nullptr;
      }
      if (w->select == nullptr) {
        return w;
      }
      if (w->select->claim(w->as)) {
        drop(senders_, w->select);
        drop(receivers_, w->select);
        return w;
      }
    }
    return nullptr;
  }

  // Unlinks from `q` every waiter of the select `s`, which has been claimed:
  // once its winner is marked, the select never touches this channel again.
  void drop(queue& q, const selection* s) CHANNELS_REQUIRES(lock_) {
    waiter* before = nullptr;
    for (waiter* at = q.head; at != nullptr; at = at->next) {
      if (at->select == s) {
        (before != nullptr ? before->next : q.head) = at->next;
        if (q.tail == at) {
          q.tail = before;
        }
      } else {
        before = at;
      }
    }
  }

  // Unlinks `w` from `q` if it is there, and returns whether it was.
  bool unlink(queue& q, waiter& w) CHANNELS_REQUIRES(lock_) {
    waiter* before = nullptr;
    for (waiter* at = q.head; at != nullptr; before = at, at = at->next) {
      if (at == &w) {
        (before != nullptr ? before->next : q.head) = w.next;
        if (q.tail == &w) {
          q.tail = before;
        }
        return true;
      }
    }
    return false;
  }

  // Unlinks every waiter of `q` that pop would return, in order, and returns
  // the first; they stay linked to one another through next.
  waiter* pop_all(queue& q) CHANNELS_REQUIRES(lock_) {
    queue taken;
    while (waiter* w = pop(q)) {
      w->next = nullptr;
      push(taken, *w);
    }
    return taken.head;
  }

  // The word that marks `w`: its own state, or its selection's.
  static Atom<std::uint32_t>& state_of(waiter& w) { return w.select != nullptr ? w.select->state : w.state; }

  // How to complete an unlinked waiter `w`, read while it cannot yet go away.
  static detail::completer<Atom> completion_of(waiter& w) {
    return {&state_of(w), w.coroutine != nullptr ? *w.coroutine : detail::resumer{}};
  }

  // Releases lock_, then marks an unlinked waiter's hand-off complete and
  // wakes it if it sleeps, or posts its coroutine. The order is what lets the
  // waiter's thread destroy the channel as soon as it sees done.
  void unlock_and_mark_done(waiter& w) CHANNELS_RELEASE(lock_) {
    const detail::completer<Atom> complete = completion_of(w);
    lock_.unlock();
    complete(detail::done);
  }

  // Marks `how` every waiter of a list that pop_all unlinked, first to last.
  static void mark_all(waiter* w, std::uint32_t how) {
    while (w != nullptr) {
      waiter* const next = w->next;  // read first: once marked, w may be gone
      const detail::completer<Atom> complete = completion_of(*w);
      complete(how);
      w = next;
    }
  }

  detail::basic_mutex<Atom> lock_;
  queue senders_ CHANNELS_GUARDED_BY(lock_);
  queue receivers_ CHANNELS_GUARDED_BY(lock_);
  bool closed_ CHANNELS_GUARDED_BY(lock_) = false;
};

// A case of a select on one channel: a send if `sends`, else a receive (see
// send_case and receive_case). A case serves one select.
template <channel_value T, template <class> class Atom, template <class> class Cell>
template <bool sends>
class channel<T, Atom, Cell>::basic_case {
 public:
  // A send of `value`.
  basic_case(channel& ch, T value) requires sends : channel_(ch), self_(std::move(value)) {}

  // A receive.
  explicit basic_case(channel& ch) requires(!sends) : channel_(ch) {}

  basic_case(const basic_case&) = delete;
  basic_case& operator=(const basic_case&) = delete;

  // The lock of the case's channel's kind, which tells a select (select.h)
  // what the channel is built on.
  using mutex_type = detail::basic_mutex<Atom>;

  // Whether a value is in hand: a send's before a select, and after one that
  // did not send it (another case completed, the channel was closed, or the
  // select gave up); a receive's after a select that received it.
  [[nodiscard]] bool has_value() { return self_->item.access().has_value(); }

  // The value in hand (has_value()), to move from.
  [[nodiscard]] T& operator*() { return *self_->item.access(); }

 private:
  template <template <class> class, class...>
  friend class detail::select_call;

  detail::basic_mutex<Atom>& lock() CHANNELS_RETURN_CAPABILITY(channel_.lock_) { return channel_.lock_; }

  // The queue this case's waiter joins, and the one its counterparts wait in.
  queue& mine() CHANNELS_REQUIRES(channel_.lock_) { return sends ? channel_.senders_ : channel_.receivers_; }
  queue& theirs() CHANNELS_REQUIRES(channel_.lock_) {
    return sends ? channel_.receivers_ : channel_.senders_;
  }

  // With the channel's lock held: returns closed if the channel is; or
  // completes the hand-off with a waiting counterpart, sets `wake` to what
  // completes it once every lock is released, and returns ok; or returns
  // not_ready.
  status complete(detail::completer<Atom>& wake) CHANNELS_REQUIRES(channel_.lock_) {
    if (channel_.closed_) {
      return status::closed;
    }
    waiter* const other = channel_.pop(theirs());
    if (other == nullptr) {
      return status::not_ready;
    }
    channel_.template pass<sends>(*self_, *other);
    wake = completion_of(*other);
    return status::ok;
  }

  // With the channel's lock held: queues the case's waiter, as a waiter of
  // selection `s`, which a counterpart claims `as`; a coroutine's select's,
  // posted by `coroutine`, if that is not null.
  void enqueue(selection& s, std::uint32_t as, const detail::resumer* coroutine)
      CHANNELS_REQUIRES(channel_.lock_) {
    self_->select = &s;
    self_->as = as;
    self_->coroutine = coroutine;
    channel_.push(mine(), *self_);
  }

  // With the channel's lock held: unlinks the waiter if it is still queued.
  void withdraw() CHANNELS_REQUIRES(channel_.lock_) { (void)channel_.unlink(mine(), *self_); }

  // Once this case has won and been marked `how`: a value sent is no longer
  // in hand; a value received is in the slot already.
  void finish(status how) {
    if (sends && how == status::ok) {
      self_->item.access().reset();
    }
  }

  channel& channel_;
  detail::aligned_box<waiter> self_;  // a coroutine's select keeps its cases in its frame
};

}  // namespace channels
