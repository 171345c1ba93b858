// Model checks of platform::channel and platform::basic_mutex under the C++
// memory model. Relacy runs each scenario's threads under its own scheduler
// and explores every interleaving with up to three or four preemptions (as
// many as each scenario's size allows in seconds), and every value the
// memory model lets each load return; it reports a data race on a cell, a
// failed assertion, or a deadlock (every thread asleep: a lost wake-up).
//
// Usage: channel_model SCENARIO
// Exits 0 if the search finds no fault, 1 if it finds one (with its history).
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/channel.h"
#include "platform/mutex.h"
// After every standard and platform header: Relacy's `$` macro breaks some of them.
#include "model/model.h"

namespace {

using channel = platform::channel<int, model::atomic, model::cell>;
using mutex = platform::basic_mutex<model::atomic>;

// One sender hands one receiver two values. They arrive in order, and each
// send returns only after the receiver has entered the receive that takes
// its value: a channel that buffered even one value would fail that.
struct one_to_one : rl::test_suite<one_to_one, 2> {
  channel ch;
  model::atomic<int> entered;  // receives the receiver has entered

  void thread(unsigned index) {
    if (index == 0) {
      for (int k = 1; k <= 2; ++k) {
        ch.send(k);
        RL_ASSERT(entered.load(std::memory_order::relaxed) >= k);
      }
    } else {
      for (int k = 1; k <= 2; ++k) {
        entered.store(k, std::memory_order::relaxed);
        RL_ASSERT(ch.receive() == k);
      }
    }
  }
};

// Two senders, one value each, and one receiver: it gets both, once each.
struct two_senders : rl::test_suite<two_senders, 3> {
  channel ch;

  void thread(unsigned index) {
    if (index < 2) {
      ch.send(static_cast<int>(index) + 1);
    } else {
      const int a = ch.receive();
      const int b = ch.receive();
      RL_ASSERT(a != b && a + b == 3);
    }
  }
};

// One sender, two values, and two receivers taking one each: each value
// arrives exactly once.
struct two_receivers : rl::test_suite<two_receivers, 3> {
  channel ch;
  model::cell<int> first;   // taken by receiver 1
  model::cell<int> second;  // taken by receiver 2

  void thread(unsigned index) {
    if (index == 0) {
      ch.send(1);
      ch.send(2);
    } else {
      (index == 1 ? first : second).write() = ch.receive();
    }
  }

  void after() const {
    const int a = first.read();
    const int b = second.read();
    RL_ASSERT(a != b && a + b == 3);
  }
};

// The lock alone: three threads each add one to a cell under it. An access
// outside mutual exclusion is a data race on the cell; a lost wake-up leaves
// a thread asleep for ever.
struct lock_three : rl::test_suite<lock_three, 3> {
  mutex lock;
  model::cell<int> total;

  void thread(unsigned /*index*/) {
    lock.lock();
    total.write() = total.read() + 1;
    lock.unlock();
  }

  void after() const { RL_ASSERT(total.read() == 3); }
};

// Explores every schedule of Scenario with up to `preemptions` switches away
// from a thread that could have gone on.
template <class Scenario, unsigned preemptions>
bool check() {
  rl::test_params params;
  params.search_type = rl::sched_bound;
  params.context_bound = preemptions;
  return rl::simulate<Scenario>(params);
}

}  // namespace

int main(int argc, char** argv) {
  struct scenario {
    const char* name;
    bool (*run)();
  };
  static constexpr std::array<scenario, 4> scenarios = {{
      {"one_to_one", check<one_to_one, 4>},
      {"two_senders", check<two_senders, 3>},
      {"two_receivers", check<two_receivers, 3>},
      {"lock_three", check<lock_three, 4>},
  }};
  for (const scenario& s : scenarios) {
    if (argc == 2 && std::strcmp(argv[1], s.name) == 0) {
      const bool ok = s.run();
      (void)std::printf("%s: %s\n", s.name, ok ? "no fault found" : "FAULT FOUND");
      return ok ? 0 : 1;
    }
  }
  (void)std::fprintf(stderr, "usage: channel_model one_to_one|two_senders|two_receivers|lock_three\n");
  return 2;
}
