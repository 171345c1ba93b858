// What runs a coroutine that a channel resumes: an executor; and what keeps
// a coroutine's deadline: an executor with timers.
#pragma once

#include <chrono>
#include <coroutine>

namespace channels {

// An executor takes a suspended coroutine and resumes it later on a thread
// of its own: `e.post(h)`. What a type must guarantee to be one:
//  - post(h) resumes h exactly once, later, on a thread the executor runs;
//    never inside post itself, since the thread that posts may still be
//    finishing a hand-off;
//  - everything the posting thread did before post happens before h resumes
//    (a release in post, an acquire where the executor takes h up, as any
//    queue between threads gives);
//  - post never throws, and may be called from any thread, the executor's
//    own included.
// A channel calls post as its last touch of the coroutine's waiter and of
// the channel. channels::loop (loop.h) is one; an adapter to another
// scheduler needs only post (Boost.Asio's, say: boost::asio::post(context,
// [h] { h.resume(); })).
template <class E>
concept executor = requires(E& e, std::coroutine_handle<> h) {
  { e.post(h) }
  noexcept;
};

// A deadline that an executor keeps: at `at`, on the executor's thread, it
// calls `fire(owner)`, unless the timer was cancelled first. The setter fills
// in at, fire and owner; the links are the executor's own.
struct timer {
  std::chrono::steady_clock::time_point at;
  void (*fire)(void* owner) noexcept = nullptr;
  void* owner = nullptr;
  timer* prev = nullptr;  // the executor's, while the timer is set
  timer* next = nullptr;  // the executor's, while the timer is set
  bool set = false;       // the executor's: between start and its firing or cancel
};

// An executor that keeps deadlines too, on the one thread that resumes its
// coroutines (a coroutine's deadline in a channel needs one). Beyond an
// executor's guarantees:
//  - e.start(t) and e.cancel(t) are called on the executor's thread only;
//  - start(t) sets t: once t.at has passed, the thread calls t.fire(t.owner)
//    once, between the coroutines it resumes, never inside start or cancel;
//    timers due at once fire in the order of their deadlines;
//  - cancel(t) unsets t if it is set, and does nothing if it has fired: once
//    cancel returns, fire will not be called for it;
//  - neither throws.
template <class E>
concept timed_executor = executor<E> && requires(E& e, timer& t) {
  { e.start(t) }
  noexcept;
  { e.cancel(t) }
  noexcept;
};

}  // namespace channels
