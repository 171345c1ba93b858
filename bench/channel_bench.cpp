// Hand-off cost of the rendezvous channel, side by side with the limits and
// the alternatives a C++ user has:
//  - futex: the blocking limit, two threads ping-ponging on one 32-bit
//    std::atomic with wait and notify_one (32 bits, so the wait is on the
//    word itself);
//  - spin: the cross-core limit, the same ping-pong spinning only;
//  - condvar: the textbook rendezvous, one mutex, one condition variable and
//    notify_all;
//  - fiber: Boost.Fiber's unbuffered_channel between two std::threads, the
//    library channel a C++ user would reach for.
// Every case streams the same batch of values from its senders to its
// receivers; the "per_handoff" counter is wall time over hand-offs, in seconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <channels/channel.h>

// Built where Boost.Fiber is found.
#ifdef BENCH_FIBER
#include <boost/fiber/unbuffered_channel.hpp>
#endif

namespace {

constexpr std::uint32_t batch = 20000;

// One 32-bit word, zero when empty: the sender stores a value and waits
// until the receiver has cleared the word again. Correct for one sender and
// one receiver only. With `sleep`, a waiter sleeps on the word (C++20 wait,
// which spins a little first); without, it spins. The stores are seq_cst:
// libstdc++ 12's notify_one skips the wake-up when its count of sleepers,
// read with no fence of its own, is zero, so after a mere release store a
// waiter about to sleep can miss it, and both threads sleep for good.
template <bool sleep>
class word_rendezvous {
 public:
  void send(std::uint32_t value) {  // value != 0
    word_.store(value);
    if constexpr (sleep) {
      word_.notify_one();
      word_.wait(value, std::memory_order_acquire);
    } else {
      while (word_.load(std::memory_order_acquire) != 0) {
      }
    }
  }

  std::uint32_t receive() {
    std::uint32_t value = 0;
    while ((value = word_.load(std::memory_order_acquire)) == 0) {
      if constexpr (sleep) {
        word_.wait(0, std::memory_order_acquire);
      }
    }
    word_.store(0);
    if constexpr (sleep) {
      word_.notify_one();
    }
    return value;
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

// One mutex and one condition variable guarding a one-value slot; every
// change wakes every waiter.
class condvar_rendezvous {
 public:
  void send(std::uint32_t value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_; });
    slot_ = value;
    full_ = true;
    const std::uint64_t mine = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [this, mine] { return taken_ >= mine; });
  }

  std::uint32_t receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return full_; });
    full_ = false;
    ++taken_;
    changed_.notify_all();
    return slot_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t slot_ = 0;   // guarded by mutex_
  bool full_ = false;        // guarded by mutex_
  std::uint64_t sent_ = 0;   // guarded by mutex_
  std::uint64_t taken_ = 0;  // guarded by mutex_
};

#ifdef BENCH_FIBER
// Boost.Fiber's rendezvous channel; each std::thread runs its own fiber.
class fiber_rendezvous {
 public:
  void send(std::uint32_t value) { channel_.push(value); }

  std::uint32_t receive() {
    std::uint32_t value = 0;
    channel_.pop(value);
    return value;
  }

 private:
  boost::fibers::unbuffered_channel<std::uint32_t> channel_;
};
#endif

// The channel under test, in the shape the other cases have: a send that
// returns nothing (nothing closes it, so every send passes) and a receive
// that returns the value.
class ours {
 public:
  void send(std::uint32_t value) { (void)channel_.send(value); }
  std::uint32_t receive() { return *channel_.receive(); }

 private:
  channels::channel<std::uint32_t> channel_;
};

// The same channel, every call with a deadline an hour off, which never
// passes: what a deadline costs a wait that does not expire.
class ours_with_deadline {
 public:
  void send(std::uint32_t value) { (void)channel_.send_for(value, std::chrono::hours{1}); }
  std::uint32_t receive() { return *channel_.receive_for(std::chrono::hours{1}); }

 private:
  channels::channel<std::uint32_t> channel_;
};

// Passes `batch` values per iteration from `senders` threads to `receivers`
// threads. The threads live for the whole run and meet at a barrier before
// and after each batch: a thread started afresh for every batch would make
// each iteration a new draw of where the scheduler puts it, and a draw with
// three threads on one core and the other idle takes the scheduler tens of
// milliseconds to undo, longer than a batch lasts.
template <class Channel>
void handoffs(benchmark::State& state, std::uint32_t senders, std::uint32_t receivers) {
  Channel ch;
  std::barrier<> batch_edge(senders + receivers + 1);
  bool running = true;  // changed by the benchmark thread only between batches
  const auto crew = [&](auto work) {
    return [&, work] {
      for (;;) {
        batch_edge.arrive_and_wait();
        if (!running) {
          return;
        }
        work();
        batch_edge.arrive_and_wait();
      }
    };
  };
  std::vector<std::jthread> threads;
  threads.reserve(senders + receivers);
  for (std::uint32_t i = 0; i < senders; ++i) {
    threads.emplace_back(crew([&ch, n = batch / senders] {
      for (std::uint32_t k = 1; k <= n; ++k) {
        ch.send(k);
      }
    }));
  }
  for (std::uint32_t i = 0; i < receivers; ++i) {
    threads.emplace_back(crew([&ch, n = batch / receivers] {
      for (std::uint32_t k = 0; k < n; ++k) {
        benchmark::DoNotOptimize(ch.receive());
      }
    }));
  }
  for (auto _ : state) {
    batch_edge.arrive_and_wait();  // the batch starts
    batch_edge.arrive_and_wait();  // every thread has done its share
  }
  running = false;
  batch_edge.arrive_and_wait();
  state.counters["per_handoff"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * batch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ours_1to1(benchmark::State& state) { handoffs<ours>(state, 1, 1); }
void ours_2to2(benchmark::State& state) { handoffs<ours>(state, 2, 2); }
void ours_8to8(benchmark::State& state) { handoffs<ours>(state, 8, 8); }
void deadline_1to1(benchmark::State& state) { handoffs<ours_with_deadline>(state, 1, 1); }
void deadline_8to8(benchmark::State& state) { handoffs<ours_with_deadline>(state, 8, 8); }

// A receive with a deadline 1 ms off on a channel nobody sends on: its
// "late" counter is how long past its deadline it returned, on average.
void deadline_lateness(benchmark::State& state) {
  constexpr auto wait = std::chrono::milliseconds{1};
  channels::channel<std::uint32_t> ch;
  std::chrono::steady_clock::duration late{};
  while (state.KeepRunning()) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    benchmark::DoNotOptimize(ch.receive_until(deadline).ok());
    late += std::chrono::steady_clock::now() - deadline;
  }
  state.counters["late"] =
      std::chrono::duration<double>(late).count() / static_cast<double>(state.iterations());
}

void futex_1to1(benchmark::State& state) { handoffs<word_rendezvous<true>>(state, 1, 1); }
void spin_1to1(benchmark::State& state) { handoffs<word_rendezvous<false>>(state, 1, 1); }
void condvar_1to1(benchmark::State& state) { handoffs<condvar_rendezvous>(state, 1, 1); }
#ifdef BENCH_FIBER
void fiber_1to1(benchmark::State& state) { handoffs<fiber_rendezvous>(state, 1, 1); }
#endif

}  // namespace

BENCHMARK(ours_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_2to2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_8to8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deadline_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deadline_8to8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deadline_lateness)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(futex_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(spin_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(condvar_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef BENCH_FIBER
BENCHMARK(fiber_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
