// What runs a coroutine that a channel resumes: an executor.
#pragma once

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

}  // namespace channels
