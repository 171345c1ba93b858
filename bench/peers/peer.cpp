// The C++ side of the peer benchmark (bench/peers.py): SENDERS threads hand
// HANDOFFS values in all over one rendezvous channel to RECEIVERS threads,
// and the program prints the wall time per hand-off in nanoseconds. The
// other peers (crossbeam/, go/) do the same work and print the same figure.
//
// Usage: peer ours|coro|coro-pool|fiber|fiber-one|fiber-shared SENDERS RECEIVERS HANDOFFS [select]
//   ours          channels::channel, between threads
//   coro          channels::channel, between coroutines (channels::task),
//                 all on one channels::loop on one thread
//   coro-pool     the same, on a channels::pool of a worker per core
//   fiber         Boost.Fiber's unbuffered_channel, each std::thread on its
//                 own main fiber, so every hand-off crosses threads
//   fiber-one     the same channel between fibers, all on one thread (its
//                 default round_robin scheduler)
//   fiber-shared  the same between fibers that every core's thread runs,
//                 sharing one ready queue (shared_work, sleeping when idle)
//   select        (ours only) two senders, each on a channel of its own, and
//                 every receiver selects over both channels
// The fiber peers exit 3 where the build has no Boost.Fiber.
// HANDOFFS must divide evenly among the senders and among the receivers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include <channels/channel.h>
#include <channels/coroutine.h>
#include <channels/loop.h>
#include <channels/pool.h>
#include <channels/select.h>
#include <channels/task.h>

#include "handoffs.h"

#ifdef PEER_FIBER
#include <boost/fiber/algo/shared_work.hpp>
#include <boost/fiber/all.hpp>
#endif

namespace {

using peers::number;
using peers::per_handoff;

struct ours_channel {
  channels::channel<std::uint32_t> ch;
  void send(std::uint32_t v) { (void)ch.send(v); }
  std::uint32_t receive() { return *ch.receive(); }
};

// Two channels, each sender taking turns on them by its number, and every
// receive a select over both.
struct ours_select {
  channels::channel<std::uint32_t> a;
  channels::channel<std::uint32_t> b;
  std::atomic<std::uint32_t> joined{0};  // senders so far, which picks each one's channel

  struct sender {
    channels::channel<std::uint32_t>& ch;
    void send(std::uint32_t v) { (void)ch.send(v); }
  };
  sender sending() { return {joined.fetch_add(1) % 2 == 0 ? a : b}; }

  std::uint32_t receive() {
    auto from_a = a.receiving();
    auto from_b = b.receiving();
    return channels::select(from_a, from_b).index == 0 ? *from_a : *from_b;
  }
};

#ifdef PEER_FIBER
struct fiber_channel {
  boost::fibers::unbuffered_channel<std::uint32_t> ch;
  void send(std::uint32_t v) { ch.push(v); }
  std::uint32_t receive() {
    std::uint32_t v = 0;
    ch.pop(v);
    return v;
  }
};
#endif

// What a sender sends on: the channel, or for a select the channel that is
// the sender's own.
template <class Channel>
Channel& sender_of(Channel& ch) {
  return ch;
}
ours_select::sender sender_of(ours_select& ch) { return ch.sending(); }

// Starts every thread, opens the gate once all are waiting at it, and
// returns the nanoseconds from the gate's opening to the last thread's end,
// over the hand-offs; or a negative number if the values received do not add
// up to those sent.
template <class Channel>
double run(std::uint32_t senders, std::uint32_t receivers, std::uint32_t handoffs) {
  Channel ch;
  std::latch ready(senders + receivers);
  std::latch gate(1);
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> sums(receivers);  // what each receiver took, checked at the end
  for (std::uint32_t i = 0; i < senders; ++i) {
    threads.emplace_back([&, n = handoffs / senders] {
      auto&& out = sender_of(ch);
      ready.count_down();
      gate.wait();
      for (std::uint32_t k = 1; k <= n; ++k) {
        out.send(k);
      }
    });
  }
  for (std::uint32_t i = 0; i < receivers; ++i) {
    threads.emplace_back([&, i, n = handoffs / receivers] {
      ready.count_down();
      gate.wait();
      std::uint64_t mine = 0;
      for (std::uint32_t k = 0; k < n; ++k) {
        mine += ch.receive();
      }
      sums[i] = mine;
    });
  }
  ready.wait();
  const auto start = std::chrono::steady_clock::now();
  gate.count_down();
  for (std::thread& t : threads) {
    t.join();
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return per_handoff(took, sums, senders, handoffs);
}

// A sender task on an E: sends 1 to `n` on `ch`.
template <class E>
channels::basic_task<E> send_all(channels::channel<std::uint32_t>& ch, std::uint32_t n) {
  for (std::uint32_t k = 1; k <= n; ++k) {
    (void)co_await ch.async_send(k);
  }
}

// A receiver task on an E: receives `n` values on `ch` and adds them up in
// `sum`.
template <class E>
channels::basic_task<E> receive_all(channels::channel<std::uint32_t>& ch, std::uint32_t n,
                                    std::uint64_t& sum) {
  for (std::uint32_t k = 0; k < n; ++k) {
    sum += *co_await ch.async_receive();
  }
}

// As run, with the senders and receivers tasks on the executor `on`, which
// `finish(on)` runs until they have all ended: a loop that the calling
// thread runs, or a pool of a worker per core.
template <class E, class Finish>
double run_coroutines(E& on, Finish finish, std::uint32_t senders, std::uint32_t receivers,
                      std::uint32_t handoffs) {
  channels::channel<std::uint32_t> ch;
  std::vector<std::uint64_t> sums(receivers);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < senders; ++i) {
    spawn(on, send_all<E>(ch, handoffs / senders));
  }
  for (std::uint32_t i = 0; i < receivers; ++i) {
    spawn(on, receive_all<E>(ch, handoffs / receivers, sums[i]));
  }
  finish(on);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return per_handoff(took, sums, senders, handoffs);
}

#ifdef PEER_FIBER
// As run, with the senders and receivers fibers on Boost.Fiber's own
// schedulers: all on the calling thread (round_robin) if `threads` is 1;
// otherwise on the calling thread and threads - 1 more, sharing one ready
// queue (shared_work, each thread sleeping while none is ready).
double run_fibers(std::uint32_t senders, std::uint32_t receivers, std::uint32_t handoffs, unsigned threads) {
  using boost::fibers::algo::shared_work;
  fiber_channel ch;
  std::vector<std::uint64_t> sums(receivers);
  boost::fibers::mutex lock;
  boost::fibers::condition_variable_any finished;
  bool over = false;
  std::vector<std::thread> workers;
  std::latch joined(threads);
  if (threads > 1) {
    for (unsigned t = 1; t < threads; ++t) {
      workers.emplace_back([&] {
        boost::fibers::use_scheduling_algorithm<shared_work>(true);
        joined.count_down();
        // The thread's main fiber waits here; meanwhile the thread runs
        // fibers from the shared queue.
        std::unique_lock held(lock);
        finished.wait(held, [&over] { return over; });
      });
    }
    boost::fibers::use_scheduling_algorithm<shared_work>(true);
  }
  joined.count_down();
  joined.wait();
  const auto start = std::chrono::steady_clock::now();
  std::vector<boost::fibers::fiber> fibers;
  for (std::uint32_t i = 0; i < senders; ++i) {
    fibers.emplace_back([&ch, n = handoffs / senders] {
      for (std::uint32_t k = 1; k <= n; ++k) {
        ch.send(k);
      }
    });
  }
  for (std::uint32_t i = 0; i < receivers; ++i) {
    fibers.emplace_back([&ch, &sums, i, n = handoffs / receivers] {
      std::uint64_t mine = 0;
      for (std::uint32_t k = 0; k < n; ++k) {
        mine += ch.receive();
      }
      sums[i] = mine;
    });
  }
  for (boost::fibers::fiber& f : fibers) {
    f.join();
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  {
    const std::unique_lock held(lock);
    over = true;
  }
  finished.notify_all();
  for (std::thread& t : workers) {
    t.join();
  }
  return per_handoff(took, sums, senders, handoffs);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t senders = 0;
  std::uint32_t receivers = 0;
  std::uint32_t handoffs = 0;
  const bool select = argc == 6 && std::string_view(argv[5]) == "select";
  if ((argc != 5 && !select) || !number(argv[2], senders) || !number(argv[3], receivers) ||
      !number(argv[4], handoffs) || handoffs % senders != 0 || handoffs % receivers != 0) {
    (void)std::fprintf(
        stderr,
        "usage: peer ours|coro|coro-pool|fiber|fiber-one|fiber-shared SENDERS RECEIVERS HANDOFFS [select] "
        "(HANDOFFS a multiple of both)\n");
    return 2;
  }
  const std::string_view which = argv[1];
  double ns = 0;
  if (select && (which != "ours" || senders != 2)) {
    (void)std::fprintf(stderr, "peer: select is ours alone, with two senders\n");
    return 2;
  }
  if (select) {
    ns = run<ours_select>(senders, receivers, handoffs);
  } else if (which == "ours") {
    ns = run<ours_channel>(senders, receivers, handoffs);
  } else if (which == "coro") {
    channels::loop loop;
    ns = run_coroutines(
        loop, [](channels::loop& l) { l.run(); }, senders, receivers, handoffs);
  } else if (which == "coro-pool") {
    channels::pool pool;
    ns = run_coroutines(
        pool, [](channels::pool& p) { p.join(); }, senders, receivers, handoffs);
  } else if (which == "fiber" || which == "fiber-one" || which == "fiber-shared") {
#ifdef PEER_FIBER
    if (which == "fiber") {
      ns = run<fiber_channel>(senders, receivers, handoffs);
    } else {
      ns = run_fibers(senders, receivers, handoffs,
                      which == "fiber-one" ? 1 : std::max(2U, std::thread::hardware_concurrency()));
    }
#else
    (void)std::fprintf(stderr, "peer: built without Boost.Fiber (libboost-fiber-dev)\n");
    return 3;
#endif
  } else {
    (void)std::fprintf(
        stderr, "peer: no channel '%s'; give ours, coro, coro-pool, fiber, fiber-one or fiber-shared\n",
        argv[1]);
    return 2;
  }
  if (ns < 0) {
    (void)std::fprintf(stderr, "peer: the values received do not add up to those sent\n");
    return 1;
  }
  (void)std::printf("%.1f\n", ns);
}
