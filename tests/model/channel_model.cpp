// Model checks of platform::channel and platform::basic_mutex under the C++
// memory model. Relacy runs each scenario's threads under its own scheduler
// and explores every interleaving with up to two to five preemptions (as
// many as each scenario's size allows in seconds), in some scenarios with
// spurious wake-ups as well (see main). It does not try every value the
// memory model lets a load return: a load returns the latest store to its
// atomic or, where the model allows, the one before it. It reports a data
// race on a cell, a failed assertion, a deadlock (every thread asleep: a lost
// wake-up), or a touch of memory already freed.
//
// Usage:
//   channel_model SCENARIO [--deep]   searches within the scenario's ordinary
//                                     bound, or its deep one
//   channel_model --seed FAULT        searches the scenario that shows a
//                                     seeded fault (see model::fault), with
//                                     the fault made, within its ordinary bound
//   channel_model --list              prints each scenario's name, one a line
//   channel_model --seeds             prints each seeded fault's name and the
//                                     checker's report that shows it, one a line
// A search exits 0 if it finds no fault, 1 if it finds one (with its history).
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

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
struct one_to_one : model::suite<one_to_one, 2> {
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
struct two_senders : model::suite<two_senders, 3> {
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
struct two_receivers : model::suite<two_receivers, 3> {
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
    total.write() = now;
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
      mine->send(1);
    } else {
      RL_ASSERT(mine->receive() == 1);
      delete mine;
    }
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

  [[nodiscard]] T& write(const model::here& at = model::here::current()) {
    if (ticket_ != served_already) {
      service_log::served.at(service_log::served_count++) = std::exchange(ticket_, served_already);
    }
    return model::cell<T>::write(at);
  }

 private:
  static constexpr int served_already = -1;
  int ticket_;  // the order it was made in, until it is served
};

// Two senders with one value each and two receivers with one receive each,
// all at once: every value arrives exactly once, and waiters that queue,
// senders or receivers, are served in the order they queued.
struct two_to_two : model::suite<two_to_two, 4> {
  platform::channel<int, model::atomic, logged_cell> ch;
  std::array<model::cell<int>, 2> got;  // what each receiver took

  two_to_two() {
    service_log::queued_count = 0;
    service_log::served_count = 0;
  }

  void thread(unsigned index) {
    if (index < 2) {
      ch.send(static_cast<int>(index) + 1);
    } else {
      got.at(index - 2).write() = ch.receive();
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

}  // namespace

int main(int argc, char** argv) {
  struct scenario {
    const char* name;
    bool (*run)(unsigned preemptions);
    unsigned quick;  // the bound on preemptions of an ordinary run
    unsigned deep;   // and of a deep one
  };
  // An ordinary run of each scenario takes seconds to a quarter of a minute,
  // so that the whole set runs among the other tests on a busy machine; a
  // deep run goes one preemption further, a few minutes for the set. Spurious wake-ups
  // multiply the schedules several times over for every sleeper there may
  // be, so they are tried where a scenario stays small enough: lock_three
  // runs twice, deeper without them and shallower with them.
  static constexpr std::array<scenario, 7> scenarios = {{
      {"one_to_one", check<one_to_one, spurious::tried>, 4, 4},
      {"two_senders", check<two_senders, spurious::not_tried>, 3, 4},
      {"two_receivers", check<two_receivers, spurious::not_tried>, 3, 4},
      {"two_to_two", check<two_to_two, spurious::not_tried>, 2, 3},
      {"reply", check<reply, spurious::tried>, 5, 6},
      {"lock_three", check<lock_three, spurious::not_tried>, 4, 5},
      {"lock_three_spurious", check<lock_three, spurious::tried>, 2, 3},
  }};
  struct seed {
    const char* name;
    model::fault fault;
    const char* scenario;  // the scenario that shows it
    const char* report;    // what the checker reports for it
  };
  static constexpr std::array<seed, 5> seeds = {{
      {"relaxed_completion", model::fault::relaxed_completion, "one_to_one", "DATA RACE"},
      {"relaxed_unlock", model::fault::relaxed_unlock, "lock_three", "DATA RACE"},
      {"relaxed_wait", model::fault::relaxed_wait, "one_to_one", "DATA RACE"},
      {"lost_wakeup", model::fault::lost_wakeup, "two_senders", "DEADLOCK"},
      {"late_unlock", model::fault::late_unlock, "reply", "ACCESS TO FREED MEMORY"},
  }};

  const auto search = [](const scenario& s, unsigned preemptions) {
    const bool ok = s.run(preemptions);
    (void)std::printf("%s, up to %u preemptions: %s\n", s.name, preemptions,
                      ok ? "no fault found" : "FAULT FOUND");
    return ok ? 0 : 1;
  };
  const auto named = [](const auto& table, const char* name) {
    for (const auto& entry : table) {
      if (std::strcmp(entry.name, name) == 0) {
        return &entry;
      }
    }
    return static_cast<decltype(&table[0])>(nullptr);
  };

  const std::string_view first = argc >= 2 ? argv[1] : "";
  if (argc == 2 && first == "--list") {
    for (const scenario& s : scenarios) {
      (void)std::printf("%s\n", s.name);
    }
    return 0;
  }
  if (argc == 2 && first == "--seeds") {
    for (const seed& f : seeds) {
      (void)std::printf("%s %s\n", f.name, f.report);
    }
    return 0;
  }
  if (argc == 3 && first == "--seed") {
    if (const seed* f = named(seeds, argv[2])) {
      model::seeded = f->fault;
      const scenario* s = named(scenarios, f->scenario);
      return search(*s, s->quick);
    }
  } else if (const scenario* s = argc >= 2 ? named(scenarios, argv[1]) : nullptr) {
    if (argc == 2) {
      return search(*s, s->quick);
    }
    if (argc == 3 && std::strcmp(argv[2], "--deep") == 0) {
      return search(*s, s->deep);
    }
  }
  (void)std::fprintf(stderr, "usage: channel_model SCENARIO [--deep] | --seed FAULT | --list | --seeds\n");
  return 2;
}
