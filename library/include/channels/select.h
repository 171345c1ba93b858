// Waiting on several channel operations at once, sends and receives mixed,
// over any channels: exactly one completes, and every other is withdrawn.
//
// How a select keeps that promise in a rendezvous, where a value must not
// move until it is certain to pass:
//  - It takes the locks of all its channels, in the order of their
//    addresses (each once, however often its channel appears), so that two
//    selects over the same channels never wait on each other's locks. With
//    them all held, it completes the first case, in a random order, that
//    finds a counterpart waiting or its channel closed. Until then none of
//    its own waiters is queued, so nothing but itself can complete it.
//  - Otherwise it queues a waiter on every case's channel, all sharing one
//    selection, releases the locks, and sleeps on the selection's word. A
//    counterpart (or close) that unlinks one of those waiters claims the
//    selection for it, under that channel's lock, before it moves a value:
//    one claim succeeds, and a counterpart that finds it claimed already
//    drops the waiter and looks at the next. So the value of a send case
//    moves only to the counterpart that won.
//  - The counterpart that wins also unlinks the select's other waiters on
//    its channel, if any, before it releases that channel's lock. Once the
//    select sees the winner's mark, it takes the locks of the other
//    channels, unlinks its waiters still queued there, and releases them. It
//    never touches the winner's channel again: like any thread whose call a
//    counterpart completed, it leaves that channel to be destroyed at once.
//  - At its deadline it claims the selection itself, as withdrawn. If that
//    succeeds, no counterpart can complete it; it takes every lock, unlinks
//    every waiter and returns. If a case won first, it waits for that case's
//    mark, which is on its way, and goes on as above.
//  - A thread the select completes is marked only after every lock is
//    released, as a plain send or receive marks it: the select's last touch
//    of the channels is its unlocks, and its counterpart may destroy a
//    channel as soon as it sees its mark. Releasing one lock may wake a
//    thread waiting for it while the select still holds another: the only
//    wake-up a select makes under a lock.
//  - A coroutine's select (async_select, coroutine.h) takes the same steps
//    (select_call): it suspends where a thread would sleep, is posted where
//    a thread would be woken, and at its deadline its executor's timer makes
//    the claim a sleeping thread makes for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include <channels/channel.h>
#include <channels/mutex.h>
#include <channels/park.h>
#include <channels/result.h>
#include <channels/thread_safety.h>

namespace channels {

// Which case of a select completed, and how.
struct [[nodiscard]] selected {
  std::size_t index;  // the case that completed, counting from 0 in the order given; or, if none
                      // did, the number of cases
  status state;       // how that case ended, ok or closed; or, if none did, not_ready (try_select)
                      // or timeout (select_until, select_for)
};

namespace detail {

// The draws that order a select's cases: a number below `n`, uniform enough
// for fairness, from a generator of the calling thread's own. A model checker
// specializes it to try every draw.
template <template <class> class Atom>
struct select_chance {
  static std::uint32_t below(std::uint32_t n) noexcept {
    // Xorshift, seeded from the address of the thread's own state, so that
    // threads draw differently; never zero.
    thread_local std::uint32_t x = seed(&x);
    x ^= x << 13U;
    x ^= x >> 17U;
    x ^= x << 5U;
    return static_cast<std::uint32_t>((std::uint64_t{x} * n) >> 32U);
  }

 private:
  // A state of the generator, never zero, from the address `at`.
  static std::uint32_t seed(const void* at) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an address as a number
    const auto bits = reinterpret_cast<std::uintptr_t>(at);
    return static_cast<std::uint32_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32U) | 1U;
  }
};

// Lock helpers of a select: its channels' locks, sorted by address, taken
// and released each once.
struct select_locks {
  // Puts the locks in the order of their addresses.
  template <class Lock, std::size_t n>
  static void sort(Lock* (&locks)[n]) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = i; j > 0 && address(locks[j]) < address(locks[j - 1]); --j) {
        Lock* const t = locks[j];
        locks[j] = locks[j - 1];
        locks[j - 1] = t;
      }
    }
  }

  static std::uintptr_t address(const void* lock) {
    // Locks are ordered by their addresses as numbers.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<std::uintptr_t>(lock);
  }

  // Takes each sorted lock once, first to last, but `skip`.
  template <class Lock, std::size_t n>
  static void lock_all(Lock* (&locks)[n], const Lock* skip = nullptr) CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
    for (std::size_t i = 0; i < n; ++i) {
      if ((i == 0 || locks[i] != locks[i - 1]) && locks[i] != skip) {
        locks[i]->lock();
      }
    }
  }

  // Releases each sorted lock once, last to first, but `skip`.
  template <class Lock, std::size_t n>
  static void unlock_all(Lock* (&locks)[n], const Lock* skip = nullptr) CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
    for (std::size_t i = n; i-- > 0;) {
      if ((i == 0 || locks[i] != locks[i - 1]) && locks[i] != skip) {
        locks[i]->unlock();
      }
    }
  }
};

// One select over `cases` (send_case and receive_case of channel.h, whose
// private steps it calls), in the steps a blocked thread and a suspended
// coroutine share: start, then, once the selection is marked, finish, or,
// once the select has claimed it withdrawn, give_up. It stays where it was
// made while its waiters may be queued: they point to its selection.
template <template <class> class Atom, class... Cases>
class select_call {
 public:
  static constexpr std::size_t n = sizeof...(Cases);
  using lock_type = basic_mutex<Atom>;

  explicit select_call(Cases&... cases)
      : cases_(cases...), mine_{&cases.lock()...}, locks_{&cases.lock()...} {
    select_locks::sort(locks_);
  }
  select_call(const select_call&) = delete;
  select_call& operator=(const select_call&) = delete;

  // Takes every lock and completes the first case, in a random order, that
  // finds a counterpart waiting or its channel closed, and returns it, the
  // counterpart completed after every lock is released. If none is ready
  // and `until` has passed, returns none, with `missed`. Otherwise queues a
  // waiter of every case on `shared`, each to be posted by `coroutine` if the
  // select is a coroutine's, releases the locks, and returns nothing: the
  // select waits for its selection's mark, or gives up.
  template <class Until>
  std::optional<selected> start(const Until& until, status missed, const resumer* coroutine) {
    select_locks::lock_all(locks_);
    std::size_t order[n];
    shuffle(order);
    for (const std::size_t i : order) {
      completer<Atom> wake;
      const status how =
          on(i, [&wake](auto& c) CHANNELS_NO_THREAD_SAFETY_ANALYSIS { return c.complete(wake); });
      if (how != status::not_ready) {
        select_locks::unlock_all(locks_);
        if (wake.word != nullptr) {
          wake(done);
        }
        return selected{i, how};
      }
    }
    if (passed(until)) {
      select_locks::unlock_all(locks_);
      return selected{n, missed};
    }
    std::apply(
        [this, coroutine](Cases&... cases) CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
          std::uint32_t as = 0;
          (cases.enqueue(shared, ++as, coroutine), ...);
        },
        cases_);
    select_locks::unlock_all(locks_);
    return std::nullopt;
  }

  // Once the selection is marked `seen` (done or closed), the mark seen
  // and with it the claim made before it: withdraws every case but the
  // winner from its channel, and returns the winner. The winner's channel is
  // never touched again: its counterpart unlinked every waiter of this
  // select from it, and may already have destroyed it.
  selected finish(std::uint32_t seen) {
    const std::size_t i = shared.won.load(std::memory_order_relaxed) - 1;
    const status how = seen == done ? status::ok : status::closed;
    // The winner's number, from 1, is below n + 1.
    lock_type* const theirs = mine_[i];  // NOLINT(cppcoreguidelines-pro-bounds-constant-array-index)
    select_locks::lock_all(locks_, theirs);
    std::apply(
        [this, theirs](Cases&... cases) CHANNELS_NO_THREAD_SAFETY_ANALYSIS {
          std::size_t k = 0;
          ((mine_[k++] != theirs ? cases.withdraw() : void()), ...);
        },
        cases_);
    select_locks::unlock_all(locks_, theirs);
    (void)on(i, [how](auto& c) {
      c.finish(how);
      return how;
    });
    return {i, how};
  }

  // Once the select has claimed its own selection, withdrawn: no
  // counterpart can complete it. Withdraws every case and returns none,
  // with `missed`.
  selected give_up(status missed) {
    select_locks::lock_all(locks_);
    std::apply([](Cases&... cases) CHANNELS_NO_THREAD_SAFETY_ANALYSIS { (cases.withdraw(), ...); }, cases_);
    select_locks::unlock_all(locks_);
    return {n, missed};
  }

  selection<Atom> shared;  // what the select's waiters share once queued

 private:
  // Calls `f` on the case numbered `i` (from 0), and returns what it returns.
  template <class F>
  status on(std::size_t i, F f) {
    return std::apply(
        [i, &f](Cases&... cases) {
          status how = status::not_ready;
          std::size_t k = 0;
          ((k++ == i ? (void)(how = f(cases)) : (void)0), ...);
          return how;
        },
        cases_);
  }

  // A uniformly random order of the numbers below n (Fisher and Yates).
  static void shuffle(std::size_t (&order)[n]) {
    for (std::size_t i = 0; i < n; ++i) {
      order[i] = i;
    }
    for (std::size_t i = n - 1; i > 0; --i) {
      const std::size_t j = select_chance<Atom>::below(static_cast<std::uint32_t>(i + 1));
      const std::size_t t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
  }

  std::tuple<Cases&...> cases_;
  lock_type* const mine_[n];  // each case's channel's lock
  lock_type* locks_[n];       // the same, sorted, to take them in order
};

// The select_call over cases of the given types, on channels that must all
// be built on the same atomic type.
template <class Mutex, class... Cases>
struct select_call_on;
template <template <class> class Atom, class... Cases>
struct select_call_on<basic_mutex<Atom>, Cases...> {
  using type = select_call<Atom, Cases...>;
};
template <class... Cases>
using select_call_for =
    typename select_call_on<typename std::tuple_element_t<0, std::tuple<Cases...>>::mutex_type,
                            Cases...>::type;

// Completes exactly one of `cases` on the calling thread, waiting `until`
// (forever, a time point, or past for a try), and returns which and how;
// or, once `until` has passed, withdraws every case and returns none, with
// `missed`.
template <class Until, class... Cases>
selected run_select(const Until& until, status missed, Cases&... cases) {
  using call_type = select_call_for<Cases...>;
  call_type call(cases...);
  if (std::optional<selected> now = call.start(until, missed, nullptr)) {
    return *now;
  }
  std::uint32_t seen = wait_marked(call.shared.state, until);
  // At the deadline, the select gives up unless a case has won: then that
  // case's mark is on its way.
  if (seen < done && call.shared.claim(decltype(call.shared)::withdrawn)) {
    return call.give_up(missed);
  }
  if (seen < done) {
    seen = wait_while(call.shared.state, asleep);
  }
  return call.finish(seen);
}

}  // namespace detail

// Waits until one of `cases` (made by a channel's sending and receiving)
// can complete, completes it and no other, and returns which and how: ok,
// or closed for a case on a closed channel (a closed channel's case is
// ready at once). Every other case is withdrawn, untouched: a send case
// keeps its value. When several cases are ready, each is as likely to be
// chosen, so none starves. A channel may appear in several cases.
template <class... Cases>
selected select(Cases&... cases) {
  return detail::run_select(detail::forever(), status::not_ready, cases...);
}

// As select, but completes a case only if one is ready now; otherwise
// returns at once, none completed, with not_ready.
template <class... Cases>
selected try_select(Cases&... cases) {
  return detail::run_select(detail::past, status::not_ready, cases...);
}

// As select, but gives up at `deadline` (a time point of any clock): then
// withdraws every case and returns none completed, with timeout. A case
// that completes as the deadline passes wins. A deadline already past
// behaves as try_select.
template <class Clock, class Duration, class... Cases>
selected select_until(const std::chrono::time_point<Clock, Duration>& deadline, Cases&... cases) {
  return detail::run_select(deadline, status::timeout, cases...);
}

// select_until a deadline `timeout` from now, on the steady clock; a
// timeout past the clock's range waits as select does.
template <class Rep, class Period, class... Cases>
selected select_for(const std::chrono::duration<Rep, Period>& timeout, Cases&... cases) {
  return detail::within(
      timeout, [&](const auto& until) { return detail::run_select(until, status::timeout, cases...); });
}

}  // namespace channels
