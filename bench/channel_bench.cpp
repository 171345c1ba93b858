// Hand-off cost of the rendezvous channel, side by side with two baselines:
//  - atomic: the blocking limit, a pointer passed through one std::atomic with
//    C++20 wait and notify (correct for one sender and one receiver only);
//  - condvar: the textbook rendezvous, one mutex, one condition variable and
//    notify_all.
// Every case moves the same batch of pointers from sender threads to receiver
// threads; the "per_handoff" counter is wall time over hand-offs, in seconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/channel.h"

namespace {

constexpr int batch = 20000;

// One std::atomic slot: a sender stores its pointer and waits until the
// receiver has cleared the slot again.
class atomic_rendezvous {
 public:
  void send(const void* value) {
    slot_.store(value, std::memory_order_release);
    slot_.notify_one();
    slot_.wait(value, std::memory_order_acquire);
  }

  const void* receive() {
    slot_.wait(nullptr, std::memory_order_acquire);
    const void* value = slot_.exchange(nullptr, std::memory_order_acq_rel);
    slot_.notify_one();
    return value;
  }

 private:
  std::atomic<const void*> slot_{nullptr};
};

// One mutex and one condition variable guarding a one-value slot; every
// change wakes every waiter.
class condvar_rendezvous {
 public:
  void send(const void* value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_; });
    slot_ = value;
    full_ = true;
    const std::uint64_t mine = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [this, mine] { return taken_ >= mine; });
  }

  const void* receive() {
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
  const void* slot_ = nullptr;  // guarded by mutex_
  bool full_ = false;           // guarded by mutex_
  std::uint64_t sent_ = 0;      // guarded by mutex_
  std::uint64_t taken_ = 0;     // guarded by mutex_
};

// Passes `batch` pointers from `senders` threads to `receivers` threads.
template <class Channel>
void handoffs(benchmark::State& state, int senders, int receivers) {
  static const int payload = 0;
  for (auto _ : state) {
    Channel ch;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(senders) + static_cast<std::size_t>(receivers));
    for (int i = 0; i < senders; ++i) {
      threads.emplace_back([&ch, n = batch / senders] {
        for (int k = 0; k < n; ++k) {
          ch.send(&payload);
        }
      });
    }
    for (int i = 0; i < receivers; ++i) {
      threads.emplace_back([&ch, n = batch / receivers] {
        for (int k = 0; k < n; ++k) {
          benchmark::DoNotOptimize(ch.receive());
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  state.counters["per_handoff"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * batch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ours_1to1(benchmark::State& state) { handoffs<platform::channel<const void*>>(state, 1, 1); }
void ours_2to2(benchmark::State& state) { handoffs<platform::channel<const void*>>(state, 2, 2); }
void atomic_1to1(benchmark::State& state) { handoffs<atomic_rendezvous>(state, 1, 1); }
void condvar_1to1(benchmark::State& state) { handoffs<condvar_rendezvous>(state, 1, 1); }

}  // namespace

BENCHMARK(ours_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_2to2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(atomic_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(condvar_1to1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
