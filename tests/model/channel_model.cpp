// Model checks of channels::channel, channels::detail::basic_mutex,
// channels::basic_loop, channels::basic_pool and runtime::basic_ending under
// the C++ memory model.
// Relacy runs each scenario's threads under its own scheduler and explores
// every interleaving with up to one to six preemptions (as many as each
// scenario's size allows in seconds), in some scenarios with spurious
// wake-ups as well (see main). It does not try every value the memory model
// lets a load return: a load returns the latest store to its atomic or,
// where the model allows, the one before it. It reports a data race on a
// cell, a failed assertion, a deadlock (every thread asleep: a lost
// wake-up), or a touch of memory already freed.
//
// Usage:
//   channel_model SCENARIO [--deep]   searches within the scenario's ordinary
//                                     bound, or its deep one
//   channel_model --seed FAULT        searches the scenario that shows a
//                                     seeded fault (see seeds below), with
//                                     the fault made, within its ordinary
//                                     bound; exits 3 if the fault was made at
//                                     no operation (its call site is gone)
//   channel_model --list              prints each scenario's name, one a line
//   channel_model --seeds             prints each seeded fault's name and the
//                                     checker's report that shows it, one a line
// A search exits 0 if it finds no fault, 1 if it finds one (with its
// history); a name it does not know exits 2, saying so.
#include <algorithm>
#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <utility>

#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/loop.h>
#include <channels/mutex.h>
#include <channels/pool.h>
#include <channels/select.h>
#include <channels/task.h>
#include "library/src/park_bucket.h"
#include "runtime/ending.h"
// After every standard and project header: Relacy's `$` macro breaks some of them.
#include "model/model.h"
#include "unit/detached.h"

namespace {

using channel = channels::channel<int, model::atomic, model::cell>;
using mutex = channels::detail::basic_mutex<model::atomic>;
using ending = runtime::basic_ending<model::atomic>;
using bucket = channels::detail::basic_bucket<model::mutex, model::condition_variable>;
using loop = channels::basic_loop<model::atomic, model::cell>;
using pool = channels::basic_pool<model::atomic, model::cell, model::thread>;

// One sender hands one receiver two values. They arrive in order, and each
// send returns only after the receiver has entered the receive that takes
// its value: a channel that buffered even one value would fail that.
struct one_to_one : model::suite<one_to_one, 2> {
  channel ch;
  model::atomic<int> entered;  // receives the receiver has entered

  void thread(unsigned index) {
    if (index == 0) {
      for (int k = 1; k <= 2; ++k) {
        RL_ASSERT(ch.send(k));
        RL_ASSERT(entered.load(std::memory_order::relaxed) >= k);
      }
    } else {
      for (int k = 1; k <= 2; ++k) {
        entered.store(k, std::memory_order::relaxed);
        RL_ASSERT(*ch.receive() == k);
      }
    }
  }
};

// Two senders, one value each, and one receiver: it gets both, once each.
struct two_senders : model::suite<two_senders, 3> {
  channel ch;

  void thread(unsigned index) {
    if (index < 2) {
      RL_ASSERT(ch.send(static_cast<int>(index) + 1));
    } else {
      const int a = *ch.receive();
      const int b = *ch.receive();
      RL_ASSERT(a != b && a + b == 3);
    }
  }
};

// One sender, two values, and two receivers taking one each: each value
// arrives exactly once.
struct two_receivers : model::suite<two_receivers, 3> {
  channel ch;
  model::cell<int> first;   // taken by receiver 1
  model::cell<int> second;  // taken by receiver 2

  void thread(unsigned index) {
    if (index == 0) {
      RL_ASSERT(ch.send(1));
      RL_ASSERT(ch.send(2));
    } else {
      (index == 1 ? first : second).access() = *ch.receive();
    }
  }

  void after() const {
    const int a = first.read();
    const int b = second.read();
    RL_ASSERT(a != b && a + b == 3);
  }
};

// The lock alone: three threads each add one to a cell under it, and the
// last to do so deletes the lock once it has unlocked it, while the others'
// unlocks may still be returning. An access outside mutual exclusion is a data
// race on the cell; a lost wake-up leaves a thread asleep for ever; a touch of
// the lock after it is deleted is an access to freed memory.
struct lock_three : model::suite<lock_three, 3> {
  mutex* lock = nullptr;
  model::cell<int> total;

  void before() { lock = new mutex; }

  void thread(unsigned /*index*/) {
    mutex* const mine = lock;
    mine->lock();
    const int now = total.read() + 1;
    total.access() = now;
    mine->unlock();
    if (now == 3) {
      delete mine;
    }
  }

  void after() const { RL_ASSERT(total.read() == 3); }
};

// The reply pattern: the receiver deletes the channel the moment its receive
// returns, while the sender's send may still be returning. Whichever of the
// two arrives second completes the hand-off, so both ways round are reached;
// a touch of the channel or of the receiver's waiter after that is an access
// to freed memory.
struct reply : model::suite<reply, 2> {
  channel* ch = nullptr;

  void before() { ch = new channel; }

  void thread(unsigned index) const {
    channel* const mine = ch;
    if (index == 0) {
      RL_ASSERT(mine->send(1));
    } else {
      RL_ASSERT(*mine->receive() == 1);
      delete mine;
    }
  }
};

// What a sender and a receiver made of one value, each recording its own
// call's result, checked once both are done: either the value passed (the
// send returned ok and the receive has it) or it did not (the send has it
// back, the receive none); never passed and handed back too, never lost.
struct one_value {
  model::cell<int> passed;  // the sender's: 1 if its send returned ok
  model::cell<int> back;    // the sender's: the value handed back, or 0
  model::cell<int> got;     // the receiver's: the value received, or 0

  void sent(channels::result<int> r) {
    passed.access() = r.ok() ? 1 : 0;
    back.access() = r.has_value() ? *r : 0;
  }

  void received(channels::result<int> r) { got.access() = r.has_value() ? *r : 0; }

  void check(int value) const {
    if (passed.read() == 1) {
      RL_ASSERT(got.read() == value && back.read() == 0);
    } else {
      RL_ASSERT(back.read() == value && got.read() == 0);
    }
  }
};

// A sender, a receiver and a close, all at once: the value passes, or the
// close ends both, the send with its value handed back and the receive with
// none. The second close does nothing.
struct close_race : model::suite<close_race, 3> {
  channel ch;
  one_value outcome;

  void thread(unsigned index) {
    if (index == 0) {
      outcome.sent(ch.send(1));
    } else if (index == 1) {
      outcome.received(ch.receive());
    } else {
      ch.close();
      ch.close();
    }
  }

  void after() const { outcome.check(1); }
};

// A receiver ended by close deletes the channel the moment its receive
// returns, while the close may still be returning: close touches the channel
// last when it releases the lock. A touch after that is an access to freed
// memory.
struct close_reply : model::suite<close_reply, 2> {
  channel* ch = nullptr;

  void before() { ch = new channel; }

  void thread(unsigned index) const {
    channel* const mine = ch;
    if (index == 0) {
      RL_ASSERT(mine->receive().state() == channels::status::closed);
      delete mine;
    } else {
      mine->close();
    }
  }
};

// A deadline, which the checker lets pass wherever a timed sleep could end
// (model.h): far off by the clock, so that no call gives up before it
// queues.
inline std::chrono::steady_clock::time_point far_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::hours{1};
}

// A send and a receive, each with a deadline that races the hand-off: the
// value passes, or both return timeout, the send with its value handed back
// and the receive with none.
struct deadline_race : model::suite<deadline_race, 2> {
  channel ch;
  one_value outcome;

  void thread(unsigned index) {
    if (index == 0) {
      outcome.sent(ch.send_until(1, far_deadline()));
    } else {
      outcome.received(ch.receive_until(far_deadline()));
    }
  }

  void after() const { outcome.check(1); }
};

// Two senders queued with deadlines and one receive with a deadline: each
// sender's deadline may pass while it waits anywhere in the queue, so a
// waiter withdraws from the head or from behind another while the receiver
// unlinks the head. The receive gets at most one value; its sender alone
// returns ok, and every other gets its own value back.
struct deadline_withdraw : model::suite<deadline_withdraw, 3> {
  channel ch;
  std::array<model::cell<int>, 2> back;  // each sender's: the value handed back, or 0 if it passed
  model::cell<int> got;                  // the receiver's: the value received, or 0

  void thread(unsigned index) {
    if (index < 2) {
      const int mine = static_cast<int>(index) + 1;
      channels::result<int> r = ch.send_until(mine, far_deadline());
      back.at(index).access() = r.ok() ? 0 : *r;
    } else {
      channels::result<int> r = ch.receive_until(far_deadline());
      got.access() = r.has_value() ? *r : 0;
    }
  }

  void after() const {
    const int received = got.read();
    for (int k = 1; k <= 2; ++k) {
      const int handed_back = back.at(static_cast<std::size_t>(k - 1)).read();
      RL_ASSERT(received == k ? handed_back == 0 : handed_back == k);
    }
  }
};

// Two selects race for one sender and for each other: a plain send of 1 on
// a; one select receiving from a or b; another receiving from a or sending 2
// on b; each with a deadline the checker may let pass anywhere. Every
// value passes exactly once or goes back to its sender, a select completes
// at most one case, and the second select never both sends and receives.
struct select_race : model::suite<select_race, 3> {
  channel a;
  channel b;
  one_value first;   // 1: the plain sender's send and whichever select took it
  one_value second;  // 2: the second select's send on b and the first select's receive

  void thread(unsigned index) {
    if (index == 0) {
      first.sent(a.send_until(1, far_deadline()));
      return;
    }
    if (index == 1) {
      auto from_a = a.receiving();
      auto from_b = b.receiving();
      const channels::selected s = channels::select_until(far_deadline(), from_a, from_b);
      RL_ASSERT(s.state == channels::status::ok || s.state == channels::status::timeout);
      RL_ASSERT(from_a.has_value() == (s.index == 0) && from_b.has_value() == (s.index == 1));
      if (s.index == 0) {
        first.received(channels::result<int>(channels::status::ok, int{*from_a}));
      }
      second.received(s.index == 1 ? channels::result<int>(channels::status::ok, int{*from_b})
                                   : channels::result<int>(channels::status::timeout));
      return;
    }
    auto from_a = a.receiving();
    auto to_b = b.sending(2);
    const channels::selected s = channels::select_until(far_deadline(), from_a, to_b);
    RL_ASSERT(from_a.has_value() == (s.index == 0) && to_b.has_value() == (s.index != 1));
    if (s.index == 0) {
      first.received(channels::result<int>(channels::status::ok, int{*from_a}));
    }
    second.sent(s.index == 1 ? channels::result<int>(channels::status::ok)
                             : channels::result<int>(channels::status::timeout, int{*to_b}));
  }

  void after() const {
    first.check(1);
    second.check(2);
  }
};

// A select races a close: it receives from a or sends 1 on b, while a
// plain receive waits on b and a third thread closes a, then b. The select
// either sends 1 to the receiver, or ends closed on one of its cases with
// its value in hand; the receive gets 1 or closed.
struct select_close : model::suite<select_close, 3> {
  channel a;
  channel b;
  one_value outcome;

  void thread(unsigned index) {
    if (index == 0) {
      auto from_a = a.receiving();
      auto to_b = b.sending(1);
      const channels::selected s = channels::select(from_a, to_b);
      RL_ASSERT(!from_a.has_value());
      RL_ASSERT(s.state == channels::status::ok ? s.index == 1 : s.state == channels::status::closed);
      outcome.sent(to_b.has_value() ? channels::result<int>(s.state, int{*to_b})
                                    : channels::result<int>(channels::status::ok));
    } else if (index == 1) {
      outcome.received(b.receive());
    } else {
      a.close();
      b.close();
    }
  }

  void after() const { outcome.check(1); }
};

// A select whose receive is answered deletes the reply channel the moment
// the select returns, while the sender's send may still be returning, and
// frees its cases. Its other case, on a channel that never passes anything,
// is withdrawn before the select returns: a later try on that channel
// finds nobody, where a waiter left queued would be freed memory. A touch
// of the deleted channel after the sender's unlock is an access to freed
// memory too.
struct select_reply : model::suite<select_reply, 2> {
  channel* reply = nullptr;
  channel idle;

  struct cases {
    cases(channel& reply, channel& idle) : answer(reply.receiving()), other(idle.receiving()) {}
    channel::receive_case answer;
    channel::receive_case other;
  };

  void before() { reply = new channel; }

  void thread(unsigned index) {
    channel* const mine = reply;
    if (index == 0) {
      RL_ASSERT(mine->send(1));
    } else {
      cases* const c = new cases(*mine, idle);
      const channels::selected s = channels::select(c->other, c->answer);
      RL_ASSERT(s.index == 1 && s.state == channels::status::ok && *c->answer == 1);
      delete c;
      delete mine;
      RL_ASSERT(idle.try_send(2).state() == channels::status::not_ready);
    }
  }
};

// The other way round: a plain receive deletes the reply channel the moment
// it returns, while the select that sent to it may still be returning. (One
// case, so that the reply channel's lock is the last the select releases.)
struct reply_to_select : model::suite<reply_to_select, 2> {
  channel* reply = nullptr;

  void before() { reply = new channel; }

  void thread(unsigned index) const {
    channel* const mine = reply;
    if (index == 0) {
      auto answer = mine->sending(1);
      const channels::selected s = channels::select(answer);
      RL_ASSERT(s.index == 0 && s.state == channels::status::ok && !answer.has_value());
    } else {
      RL_ASSERT(*mine->receive() == 1);
      delete mine;
    }
  }
};

// A select with two receives on the same channel, its cases on the heap:
// the sender that wins one also unlinks the other, as the select never
// touches the winner's channel again, so the select may free its cases the
// moment it returns. A later send that met the other case still queued
// would touch freed memory; it must find nobody waiting.
struct select_same_channel : model::suite<select_same_channel, 2> {
  channel a;

  struct twice {
    explicit twice(channel& ch) : first(ch.receiving()), second(ch.receiving()) {}
    channel::receive_case first;
    channel::receive_case second;
  };

  void thread(unsigned index) {
    if (index == 0) {
      twice* const both = new twice(a);
      const channels::selected s = channels::select(both->first, both->second);
      RL_ASSERT(s.state == channels::status::ok);
      RL_ASSERT(*(s.index == 0 ? both->first : both->second) == 1);
      RL_ASSERT((s.index == 0 ? both->second : both->first).has_value() == false);
      delete both;
    } else {
      RL_ASSERT(a.send(1));
      RL_ASSERT(a.try_send(2).state() == channels::status::not_ready);
    }
  }
};

// The portable wait alone: one bucket of its table, as shipped, on the
// checker's lock and condition variable, which may wake a sleeper for no
// reason. A sleeper waits for its word to change with the program's own
// wait_loop, whose sleep is the bucket's compare-and-sleep; a waker writes a
// cell, changes the word (release) and wakes the bucket, while a third
// thread sleeps on another word of the same bucket and is woken for it. A
// wake-up that came between a sleeper's look and its sleep would leave it
// asleep for good; a woken sleeper not ordered after the change would race
// on the cell.
struct portable_wait : model::suite<portable_wait, 3> {
  bucket shared;
  std::array<model::atomic<std::uint32_t>, 2> word;
  model::cell<int> data;

  void thread(unsigned index) {
    model::atomic<std::uint32_t>& mine = word.at(index == 0 ? 0 : 1);
    if (index == 2) {
      data.access() = 1;
      for (model::atomic<std::uint32_t>& w : word) {
        w.store(1, std::memory_order::release);
        shared.unpark_all();
      }
      return;
    }
    (void)channels::detail::wait_loop(mine, 0U, [&] { shared.park(mine, 0U); });
    if (index == 0) {
      RL_ASSERT(data.read() == 1);
    }
  }
};

// An executor for the model's coroutines, run by one thread of the scenario:
// post hands over one coroutine, published by a release exchange on a word
// the executor's thread sleeps on, as a real executor's queue would. It
// keeps one timer, as a loop does, on its own thread: the timer's deadline
// may pass at any point of the thread's wait for the post, as the loop's
// timed sleep may end, and the timer then fires there.
class one_post {
 public:
  void post(std::coroutine_handle<> h) noexcept {
    handle_ = h;
    if (posted_.exchange(1, std::memory_order::release) == 0) {
      wake_one(&posted_);
    }
  }

  void start(channels::timer& t) noexcept { timer_ = &t; }
  void cancel(channels::timer& t) noexcept {
    if (timer_ == &t) {
      timer_ = nullptr;
    }
  }

  // On the executor's thread: waits for the post, firing the timer if its
  // deadline passes first, then resumes what was posted.
  void run_posted() {
    if (timer_ != nullptr && wait_while_until(posted_, 0U, far_deadline()) == 0U) {
      channels::timer* const due = std::exchange(timer_, nullptr);
      due->fire(due->owner);
    }
    (void)wait_while(posted_, 0U);
    handle_.resume();
  }

 private:
  std::coroutine_handle<> handle_;  // written before the exchange that publishes it
  model::atomic<std::uint32_t> posted_{0};
  channels::timer* timer_ = nullptr;  // the executor thread's: the timer set, if any
};
static_assert(channels::timed_executor<one_post>);

// Receives one value on `ch`, resumed on `on` if it must wait; deletes the
// channel as soon as the receive resumes, and then says it has ended.
testing_support::detached receive_and_delete(channel* ch, one_post& on, bool& ended) {
  channels::result<int> got = co_await ch->async_receive(on);
  delete ch;
  RL_ASSERT(got && *got == 1);
  ended = true;
}

// The reply pattern with a coroutine for the receiver: a thread sends, and
// the coroutine, on an executor of its own thread, deletes the channel the
// moment its receive resumes. The thread's post must be its last touch of
// the waiter (in the coroutine's frame) and of the channel; a touch after it
// is an access to freed memory. Whichever comes first, the coroutine's
// receive goes on at once or suspends and is posted.
struct coroutine_reply : model::suite<coroutine_reply, 2> {
  channel* ch = nullptr;
  one_post executor;

  void before() { ch = new channel; }

  void thread(unsigned index) {
    channel* const mine = ch;
    if (index == 0) {
      RL_ASSERT(mine->send(1));
    } else {
      bool ended = false;
      (void)receive_and_delete(mine, executor, ended);
      if (!ended) {
        executor.run_posted();
      }
      RL_ASSERT(ended);
    }
  }
};

// Two coroutines wait to receive on one channel, each on an executor of its
// own thread, and a thread closes it: both resume with closed, each once.
struct coroutine_close : model::suite<coroutine_close, 3> {
  channel ch;
  std::array<one_post, 2> executors;

  static testing_support::detached receive_closed(channel& ch, one_post& on, bool& ended) {
    channels::result<int> got = co_await ch.async_receive(on);
    RL_ASSERT(got.state() == channels::status::closed);
    ended = true;
  }

  void thread(unsigned index) {
    if (index == 2) {
      ch.close();
      return;
    }
    bool ended = false;
    (void)receive_closed(ch, executors.at(index), ended);
    if (!ended) {
      executors.at(index).run_posted();
    }
    RL_ASSERT(ended);
  }
};

// Receives one value on `ch` with a deadline, resumed on `on` if it must
// wait, and records the outcome.
testing_support::detached receive_by(channel& ch, one_post& on, one_value& outcome, bool& ended) {
  outcome.received(co_await ch.async_receive_until(far_deadline(), on));
  ended = true;
}

// A thread's send with a deadline, and a coroutine's receive with one, whose
// timer fires on the executor's thread: the timer's claim races the
// hand-off's. The value passes, or both give up, the send with its value
// handed back and the receive with none; the coroutine resumes once.
struct coroutine_deadline : model::suite<coroutine_deadline, 2> {
  channel ch;
  one_post executor;
  one_value outcome;

  void thread(unsigned index) {
    if (index == 0) {
      outcome.sent(ch.send_until(1, far_deadline()));
    } else {
      bool ended = false;
      (void)receive_by(ch, executor, outcome, ended);
      if (!ended) {
        executor.run_posted();
      }
      RL_ASSERT(ended);
    }
  }

  void after() const { outcome.check(1); }
};

// A coroutine's select receives on two channels, with a deadline, while a
// thread sends on each; once the select returns, the coroutine closes both
// channels. At most one value is received, its sender alone returns ok, and
// every other sender gets its own value back. The two senders and the timer
// race for the one claim; the coroutine, resumed, withdraws from the channel
// that lost.
struct coroutine_select : model::suite<coroutine_select, 3> {
  std::array<channel, 2> channels;
  one_post executor;
  std::array<model::cell<int>, 2> back;  // each sender's: the value handed back, or 0 if it passed
  model::cell<int> got;                  // the coroutine's: the value received, or 0

  static testing_support::detached select_both(coroutine_select& s, bool& ended) {
    channel::receive_case first = s.channels[0].receiving();
    channel::receive_case second = s.channels[1].receiving();
    const channels::selected r =
        co_await channels::async_select_until(far_deadline(), s.executor, first, second);
    RL_ASSERT(r.index < 2 ? r.state == channels::status::ok : r.state == channels::status::timeout);
    s.got.access() = first.has_value() ? *first : second.has_value() ? *second : 0;
    for (channel& ch : s.channels) {
      ch.close();
    }
    ended = true;
  }

  void thread(unsigned index) {
    if (index < 2) {
      const int mine = static_cast<int>(index) + 1;
      channels::result<int> r = channels.at(index).send(mine);
      back.at(index).access() = r.ok() ? 0 : *r;
      return;
    }
    bool ended = false;
    (void)select_both(*this, ended);
    if (!ended) {
      executor.run_posted();
    }
    RL_ASSERT(ended);
  }

  void after() const {
    const int received = got.read();
    for (int k = 1; k <= 2; ++k) {
      const int handed_back = back.at(static_cast<std::size_t>(k - 1)).read();
      RL_ASSERT(received == k ? handed_back == 0 : handed_back == k);
    }
  }
};

// A task on an E: receives one value on `ch`, resumed on E if it must wait,
// into `got`.
template <class E>
channels::basic_task<E> receive_into(channel& ch, model::cell<int>& got) {
  channels::result<int> r = co_await ch.async_receive();
  got.access() = r ? *r : 0;
}

// A task on an E: sends 1 on `ch`.
template <class E>
channels::basic_task<E> send_one(channel& ch) {
  RL_ASSERT(co_await ch.async_send(1));
}

// A loop runs a task that receives, and a thread sends to it: the send's
// post comes from another thread, into the loop's inbox, before the loop's
// thread looks for work, while it looks, or once it sleeps, when the post
// must wake it. The value reaches the task, the task's end ends the run,
// and what only the loop's thread may touch (its ready queue) no other
// thread touches.
struct loop_post : model::suite<loop_post, 2> {
  channel ch;
  loop executor;
  model::cell<int> got;

  void thread(unsigned index) {
    if (index == 0) {
      spawn(executor, receive_into<loop>(ch, got));
      executor.run();
      RL_ASSERT(got.read() == 1);
    } else {
      RL_ASSERT(ch.send(1));
    }
  }
};

// A pool of one worker runs a task that receives and one that sends, and
// the thread that started them joins the pool. The thread's posts go to the
// pool's inbox, and must wake the worker if it sleeps or is about to; the
// task that completes the hand-off posts the other from the worker, into its
// slot; join waits for both tasks to end, then stops the worker. The value
// passes once, and the worker's slot, which belongs to its thread, no other
// thread touches. (With two workers, stealing from each other, the search
// ran past a minute with no preemption at all.)
struct pool_pair : model::suite<pool_pair, 1> {
  static constexpr rl::thread_id_t dynamic_thread_count = 1;  // the worker
  channel ch;
  model::cell<int> got;

  void thread(unsigned /*index*/) {
    pool workers(1);
    spawn(workers, receive_into<pool>(ch, got));
    spawn(workers, send_one<pool>(ch));
    workers.join();
    RL_ASSERT(got.read() == 1);
  }
};

// The order in which waiters queue and are served. A waiter's cell is made
// under the channel's lock just before the waiter is queued, and the
// counterpart that unlinks it writes it first, under the same lock (a
// sender's value moved out, or a value moved into a receiver's slot); so the
// order in which such cells are made is the order waiters queued, and the
// order of their first writes is the order they were served. Only one of the
// two queues holds waiters at a time, so senders and receivers alike must be
// served in the order they queued. The log is plain memory, outside the
// model: the checker runs one thread at a time.
struct service_log {
  static inline std::array<int, 4> served{};  // tickets, in the order served
  static inline int queued_count = 0;         // the next ticket
  static inline std::size_t served_count = 0;
};

template <class T>
class logged_cell : public model::cell<T> {
 public:
  explicit logged_cell(const model::here& at = model::here::current())
      : model::cell<T>(at), ticket_(service_log::queued_count++) {}
  explicit logged_cell(T value, const model::here& at = model::here::current())
      : model::cell<T>(std::move(value), at), ticket_(service_log::queued_count++) {}

  [[nodiscard]] T& access(const model::here& at = model::here::current()) {
    if (ticket_ != served_already) {
      service_log::served.at(service_log::served_count++) = std::exchange(ticket_, served_already);
    }
    return model::cell<T>::access(at);
  }

 private:
  static constexpr int served_already = -1;
  int ticket_;  // the order it was made in, until it is served
};

// Two senders with one value each and two receivers with one receive each,
// all at once: every value arrives exactly once, and waiters that queue,
// senders or receivers, are served in the order they queued.
struct two_to_two : model::suite<two_to_two, 4> {
  channels::channel<int, model::atomic, logged_cell> ch;
  std::array<model::cell<int>, 2> got;  // what each receiver took

  two_to_two() {
    service_log::queued_count = 0;
    service_log::served_count = 0;
  }

  void thread(unsigned index) {
    if (index < 2) {
      RL_ASSERT(ch.send(static_cast<int>(index) + 1));
    } else {
      got.at(index - 2).access() = *ch.receive();
    }
  }

  void after() const {
    const int a = got[0].read();
    const int b = got[1].read();
    RL_ASSERT(a != b && a + b == 3);
    RL_ASSERT(service_log::served_count == static_cast<std::size_t>(service_log::queued_count));
    for (std::size_t i = 0; i < service_log::served_count; ++i) {
      RL_ASSERT(service_log::served.at(i) == static_cast<int>(i));
    }
  }
};

// Two writers print a line each while the process ends: each counts itself
// in and, unless it saw the end, writes its line and counts itself out; the
// end announces itself, waits until no writer is counted in, and then the
// process goes, which reads every line. Either a writer sees the end and
// writes nothing, or the end sees the writer and waits for its line: a line
// still being written when the end stops waiting is a data race on it.
struct end_rule : model::suite<end_rule, 3> {
  ending lines;
  std::array<model::cell<int>, 2> line;  // what each writer wrote

  void thread(unsigned index) {
    if (index < 2) {
      if (lines.enter()) {
        line.at(index).access() = 1;
        lines.leave();
      }
    } else {
      lines.announce();
      while (!lines.idle()) {
        rl::yield(1, RL_INFO);
      }
      for (const model::cell<int>& written : line) {
        (void)written.read();
      }
    }
  }
};

using spurious = model::futexes::spurious;

// Explores every schedule of Scenario with up to `preemptions` switches away
// from a thread that could have gone on, and with spurious wake-ups tried at
// each step where one of those switches could be made, if `wakes` says so.
template <class Scenario, spurious wakes>
bool check(unsigned preemptions) {
  model::futexes::wakes = wakes;
  rl::test_params params;
  params.search_type = rl::sched_bound;
  params.context_bound = preemptions;
  return rl::simulate<Scenario>(params);
}

struct scenario {
  std::string_view name;
  bool (*run)(unsigned preemptions);
  unsigned quick;  // the bound on preemptions of an ordinary run
  unsigned deep;   // and of a deep one
};

// An ordinary run of each scenario takes seconds to a quarter of a minute,
// so that the whole set runs among the other tests on a busy machine; a deep
// run goes one preemption further, a few minutes for the set. Spurious
// wake-ups multiply the schedules several times over for every sleeper there
// may be, so they are tried where a scenario stays small enough: lock_three
// runs twice, deeper without them and shallower with them. The longest deep
// runs come first (two_to_two alone takes as long as all the rest), so that
// a set run two at a time in this order ends soonest.
constexpr std::array<scenario, 24> scenarios = {{
    {"two_to_two", check<two_to_two, spurious::not_tried>, 2, 3},
    {"select_race", check<select_race, spurious::not_tried>, 1, 2},
    {"select_close", check<select_close, spurious::not_tried>, 3, 4},
    {"select_reply", check<select_reply, spurious::tried>, 4, 5},
    {"reply_to_select", check<reply_to_select, spurious::tried>, 4, 5},
    {"select_same_channel", check<select_same_channel, spurious::tried>, 4, 5},
    {"deadline_withdraw", check<deadline_withdraw, spurious::not_tried>, 1, 2},
    {"deadline_race", check<deadline_race, spurious::not_tried>, 6, 7},
    {"close_race", check<close_race, spurious::not_tried>, 3, 4},
    {"close_reply", check<close_reply, spurious::tried>, 5, 6},
    {"lock_three_spurious", check<lock_three, spurious::tried>, 2, 3},
    {"one_to_one", check<one_to_one, spurious::tried>, 4, 4},
    {"two_senders", check<two_senders, spurious::not_tried>, 3, 4},
    {"two_receivers", check<two_receivers, spurious::not_tried>, 3, 4},
    {"reply", check<reply, spurious::tried>, 5, 6},
    {"coroutine_reply", check<coroutine_reply, spurious::tried>, 5, 6},
    {"coroutine_close", check<coroutine_close, spurious::not_tried>, 3, 4},
    {"coroutine_deadline", check<coroutine_deadline, spurious::not_tried>, 5, 6},
    {"coroutine_select", check<coroutine_select, spurious::not_tried>, 2, 3},
    {"loop_post", check<loop_post, spurious::tried>, 3, 4},
    {"pool_pair", check<pool_pair, spurious::not_tried>, 1, 1},
    {"lock_three", check<lock_three, spurious::not_tried>, 4, 5},
    {"portable_wait", check<portable_wait, spurious::not_tried>, 5, 6},
    {"end_rule", check<end_rule, spurious::not_tried>, 3, 4},
}};

// A seeded fault: the mistake the stand-in atomic makes, where in the checked
// code, the scenario that shows it, and what the checker reports for it.
struct seed {
  std::string_view name;
  model::seeding fault;
  std::string_view scenario;
  std::string_view report;
};

using model::fault;
using model::operation;
using order = std::memory_order;

constexpr std::array<seed, 26> seeds = {{
    // The release marking a waiter done, relaxed.
    {"relaxed_completion",
     {fault::weaker_order, {"channel.h", "mark"}, operation::exchange, order::relaxed, {}},
     "one_to_one",
     "DATA RACE"},
    // The release of the lock, relaxed.
    {"relaxed_unlock",
     {fault::weaker_order, {"mutex.h", "unlock"}, operation::exchange, order::relaxed, {}},
     "lock_three",
     "DATA RACE"},
    // The acquire load that ends a wait, relaxed.
    {"relaxed_wait",
     {fault::weaker_order, {"park.h", "wait_loop"}, operation::load, order::relaxed, {}},
     "one_to_one",
     "DATA RACE"},
    // The announcement of the sleep a blind store, which overwrites a
    // completion that came in meanwhile.
    {"lost_wakeup",
     {fault::blind_store, {"channel.h", "wait_marked"}, {}, {}, {}},
     "two_senders",
     "DEADLOCK"},
    // The lock the completing thread last released touched again after the
    // waiter is marked done, as an unlock made after the completion would.
    {"late_unlock",
     {fault::late_touch, {"channel.h", "mark"}, {}, {}, {"mutex.h", "unlock"}},
     "reply",
     "ACCESS TO FREED MEMORY"},
    // The same, after a close: the closing thread touches the lock it
    // released again after it marks the waiter it ended.
    {"close_late_unlock",
     {fault::late_touch, {"channel.h", "mark"}, {}, {}, {"mutex.h", "unlock"}},
     "close_reply",
     "ACCESS TO FREED MEMORY"},
    // The announcement of the sleep a blind store, which overwrites the mark
    // of a close that came in meanwhile.
    {"close_lost_wakeup",
     {fault::blind_store, {"channel.h", "wait_marked"}, {}, {}, {}},
     "close_race",
     "DEADLOCK"},
    // The acquire load that ends a wait with a deadline, relaxed.
    {"deadline_relaxed_wait",
     {fault::weaker_order, {"park.h", "wait_loop_until"}, operation::load, order::relaxed, {}},
     "deadline_race",
     "DATA RACE"},
    // The announcement of the sleep a blind store, which overwrites a
    // completion: the deadline passes, the waiter finds itself unlinked, and
    // waits for a mark that came and went.
    {"deadline_lost_wakeup",
     {fault::blind_store, {"channel.h", "wait_marked"}, {}, {}, {}},
     "deadline_race",
     "DEADLOCK"},
    // A select's claim a blind store that always succeeds: two counterparts
    // (or a counterpart and the select's own withdrawal) both win it.
    {"select_claimed_twice",
     {fault::blind_store, {"channel.h", "claim"}, {}, {}, {}},
     "select_race",
     "USER ASSERT FAILED"},
    // The mark that completes a select, relaxed: the value moved into its
    // case is not published.
    {"select_relaxed_mark",
     {fault::weaker_order, {"channel.h", "mark"}, operation::exchange, order::relaxed, {}},
     "select_reply",
     "DATA RACE"},
    // The select's sleep announced by a blind store, which overwrites the
    // mark of a close that came in meanwhile.
    {"select_lost_wakeup",
     {fault::blind_store, {"channel.h", "wait_marked"}, {}, {}, {}},
     "select_close",
     "DEADLOCK"},
    // A select that completes a plain receiver touches the lock it released
    // again after the mark, while the receiver may have deleted the channel.
    {"select_late_unlock",
     {fault::late_touch, {"channel.h", "mark"}, {}, {}, {"mutex.h", "unlock"}},
     "reply_to_select",
     "ACCESS TO FREED MEMORY"},
    // A completion that touches the channel's lock again after it posts the
    // coroutine it completed, as an unlock moved after the post would: the
    // coroutine may have resumed and deleted the channel.
    {"coroutine_late_unlock",
     {fault::late_touch, {"channel_model.cpp", "post"}, {}, {}, {"mutex.h", "unlock"}},
     "coroutine_reply",
     "ACCESS TO FREED MEMORY"},
    // A select's claim a blind store that always succeeds, so that a
    // coroutine's timer claims the selection a hand-off has won: the
    // coroutine gives up on a value its sender saw pass.
    {"coroutine_deadline_claimed_twice",
     {fault::blind_store, {"channel.h", "claim"}, {}, {}, {}},
     "coroutine_deadline",
     "USER ASSERT FAILED"},
    // The same in a coroutine's select over two channels: both senders win
    // it, or a sender and the timer.
    {"coroutine_select_claimed_twice",
     {fault::blind_store, {"channel.h", "claim"}, {}, {}, {}},
     "coroutine_select",
     "USER ASSERT FAILED"},
    // The wake-up of a loop's post left out: a loop asleep when the post
    // comes sleeps on.
    {"loop_lost_wakeup", {fault::lost_wake, {"loop.h", "post"}, {}, {}, {}}, "loop_post", "DEADLOCK"},
    // The slot that tells a loop's own thread from others shared by all: a
    // thread's post, taken for the loop's own, goes into its ready queue,
    // which only the loop's thread may touch.
    {"loop_slot_shared", {fault::shared_slot, {}, {}, {}, {}}, "loop_post", "DATA RACE"},
    // The wake-up of a pool's post left out: a worker asleep, or about to
    // sleep, when a thread posts a task sleeps on.
    {"pool_lost_wakeup", {fault::lost_wake, {"pool.h", "notify"}, {}, {}, {}}, "pool_pair", "DEADLOCK"},
    // The post's look at the sleepers made an acquire rather than
    // sequentially consistent: it may miss a worker that counted itself in
    // and then missed the post's new epoch, and both go on as if the other
    // had not come.
    {"pool_acquire_sleepers",
     {fault::weaker_order, {"pool.h", "notify"}, operation::load, order::acquire, {}},
     "pool_pair",
     "DEADLOCK"},
    // The slot that tells a pool's workers from other threads shared by all:
    // the thread's post, taken for the worker's own, goes into the worker's
    // slot, which only the worker's thread may touch.
    {"pool_slot_shared", {fault::shared_slot, {}, {}, {}, {}}, "pool_pair", "DATA RACE"},
    // The portable wait's wake-up made without the bucket's lock (its
    // std::lock_guard, the only one in the checked code, in whichever file
    // the standard library defines it): a sleeper between its look and its
    // sleep misses it.
    {"portable_wake_unlocked",
     {fault::skipped_lock, {"", "lock_guard"}, {}, {}, {}},
     "portable_wait",
     "DEADLOCK"},
    // Each of the four orders of the ending, weakened to what acquire and
    // release would make it.
    {"relaxed_count_in",
     {fault::weaker_order, {"ending.h", "enter"}, operation::fetch_add, order::relaxed, {}},
     "end_rule",
     "DATA RACE"},
    {"acquire_look",
     {fault::weaker_order, {"ending.h", "enter"}, operation::load, order::acquire, {}},
     "end_rule",
     "DATA RACE"},
    {"release_announcement",
     {fault::weaker_order, {"ending.h", "announce"}, operation::store, order::release, {}},
     "end_rule",
     "DATA RACE"},
    {"relaxed_poll",
     {fault::weaker_order, {"ending.h", "idle"}, operation::load, order::relaxed, {}},
     "end_rule",
     "DATA RACE"},
}};

template <class Entry, std::size_t size>
constexpr const Entry* named(const std::array<Entry, size>& table, std::string_view name) {
  for (const Entry& entry : table) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

// Every seed shows itself in a scenario that exists, so a seed always has a
// search to run. (std::all_of: libc++ 14 has no std::ranges::all_of.)
static_assert(std::all_of(seeds.begin(), seeds.end(),
                          [](const seed& f) { return named(scenarios, f.scenario) != nullptr; }),
              "a seed names a scenario that is not in the table");

int search(const scenario& s, unsigned preemptions) {
  const bool ok = s.run(preemptions);
  (void)std::printf("%.*s, up to %u preemptions: %s\n", static_cast<int>(s.name.size()), s.name.data(),
                    preemptions, ok ? "no fault found" : "FAULT FOUND");
  return ok ? 0 : 1;
}

// Searches the scenario that shows `f` with the fault made. A fault made at
// no operation shows nothing, and is reported as such, not as a pass.
int search_seeded(const seed& f) {
  model::seeded = f.fault;
  const scenario& s = *named(scenarios, f.scenario);
  const int found = search(s, s.quick);
  if (model::seeds_fired == 0) {
    (void)std::fprintf(
        stderr,
        "channel_model: seed %.*s was made at no operation: nothing that %.*s in %.*s calls ran "
        "(renamed or moved?); fix the seed's site in channel_model.cpp\n",
        static_cast<int>(f.name.size()), f.name.data(), static_cast<int>(f.fault.at.function.size()),
        f.fault.at.function.data(), static_cast<int>(f.fault.at.file.size()), f.fault.at.file.data());
    return 3;
  }
  return found;
}

int unknown(const char* what, std::string_view name, const char* list) {
  (void)std::fprintf(stderr, "channel_model: no %s named '%.*s' (channel_model %s lists them)\n", what,
                     static_cast<int>(name.size()), name.data(), list);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc >= 2 ? argv[1] : "";
  const std::string_view second = argc >= 3 ? argv[2] : "";
  if (argc == 2 && first == "--list") {
    for (const scenario& s : scenarios) {
      (void)std::printf("%.*s\n", static_cast<int>(s.name.size()), s.name.data());
    }
    return 0;
  }
  if (argc == 2 && first == "--seeds") {
    for (const seed& f : seeds) {
      (void)std::printf("%.*s %.*s\n", static_cast<int>(f.name.size()), f.name.data(),
                        static_cast<int>(f.report.size()), f.report.data());
    }
    return 0;
  }
  if (argc == 3 && first == "--seed") {
    const seed* f = named(seeds, second);
    return f != nullptr ? search_seeded(*f) : unknown("seeded fault", second, "--seeds");
  }
  if ((argc == 2 || (argc == 3 && second == "--deep")) && !first.starts_with("-")) {
    const scenario* s = named(scenarios, first);
    if (s == nullptr) {
      return unknown("scenario", first, "--list");
    }
    return search(*s, argc == 2 ? s->quick : s->deep);
  }
  (void)std::fprintf(stderr, "usage: channel_model SCENARIO [--deep] | --seed FAULT | --list | --seeds\n");
  return 2;
}
