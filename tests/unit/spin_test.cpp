#include <channels/spin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "unit/threads.h"
#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;
using channels::detail::poll_window;
using channels::detail::yield_cost;
using clock_type = yield_cost::clock;

// A run of busy-waits, 'c' for one whose polls caught what it waited for and
// 'm' for one whose polls ran out, and how long the next must poll.
struct polls_case {
  const char* name;
  std::string waits;
  clock_type::duration length;
};

TEST(PollWindow, HalvesAfterAMissAndDoublesAfterACatchWithinItsBounds) {
  const std::vector<polls_case> cases = {
      {"a new thread polls longest", "", poll_window::longest},
      {"a catch keeps it at its longest", "c", poll_window::longest},
      {"one miss halves it", "m", poll_window::longest / 2},
      {"three misses", "mmm", poll_window::longest / 8},
      {"a catch doubles it again", "mmmc", poll_window::longest / 4},
      {"misses stop at the shortest", std::string(20, 'm'), poll_window::shortest},
      {"and a catch doubles the shortest", std::string(20, 'm') + 'c', 2 * poll_window::shortest},
  };
  for (const polls_case& c : cases) {
    SCOPED_TRACE(c.name);
    poll_window window;
    for (const char wait : c.waits) {
      if (wait == 'c') {
        window.caught();
      } else {
        window.missed();
      }
    }
    EXPECT_EQ(window.length(), c.length);
  }
}

// How long one poll phase of the calling thread lasts when nothing ends it.
clock_type::duration poll_phase() {
  const auto start = clock_type::now();
  channels::detail::spin_budget<std::atomic>::polling polls;
  while (polls.more()) {
  }
  return clock_type::now() - start;
}

// The quickest of 20 poll phases of the calling thread, each after `before`
// has made its busy-waits: a preemption can lengthen some but not all.
template <class Before>
clock_type::duration quickest_phase(Before before) {
  clock_type::duration quickest = clock_type::duration::max();
  for (int i = 0; i < 20; ++i) {
    before();
    quickest = std::min(quickest, poll_phase());
  }
  return quickest;
}

// The window is the calling thread's, and busy-waits move it: waits whose
// polls run out shorten the next ones' polls, and waits caught by a poll
// lengthen them again. A phase lasts at least its window, whatever the load.
// A shortened phase is held against a lengthened one timed the same way, not
// against a fixed time: a phase also spends its polls and clock readings,
// which take microseconds under an emulator.
TEST(SpinUntil, PollsShortenAfterWaitsInVainAndLengthenAfterCaughtOnes) {
  const testing_support::watchdog dog("busy-waits with nothing to wait for");
  std::thread([] {
    EXPECT_GE(poll_phase(), poll_window::longest) << "a new thread's first phase";
    const auto in_vain = [] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(channels::detail::spin_until<std::atomic>([] { return false; }));
      }
    };
    const auto caught = [] {
      for (int i = 0; i < 10; ++i) {
        int looks = 0;
        EXPECT_TRUE(channels::detail::spin_until<std::atomic>([&looks] { return ++looks == 2; }));
      }
    };
    const clock_type::duration shortened = quickest_phase(in_vain);
    const clock_type::duration lengthened = quickest_phase(caught);
    EXPECT_GE(lengthened, poll_window::longest) << "after ten waits caught by their second poll";
    EXPECT_LT(shortened + poll_window::longest / 2, lengthened)
        << "after ten waits in vain, a phase should poll at least half the longest window less";
  }).join();
}

// A run of yields, each taking `took`, and what the record must say after the
// last: how long the thread then skips yielding.
struct yields_case {
  const char* name;
  std::vector<clock_type::duration> took;
  clock_type::duration skip;
};

// Each case's yields come one after another, each as soon as the thread
// would yield again (at once after a cheap one, at the end of the skip after
// an expensive one); the last must have been recorded as cheap exactly when
// no skip follows it, and the skip must end exactly when the case says.
TEST(YieldCost, SkipGrowsWithExpensiveYieldsAndClearsAfterACheapOne) {
  constexpr auto costly = yield_cost::expensive + 1us;
  const std::vector<yields_case> cases = {
      {"no yields yet", {}, 0ms},
      {"a cheap yield", {5us}, 0ms},
      {"one as long as expensive is still cheap", {yield_cost::expensive}, 0ms},
      {"one expensive yield", {costly}, yield_cost::first_skip},
      {"two in a row", {costly, costly}, 2 * yield_cost::first_skip},
      {"three in a row", {costly, costly, costly}, 4 * yield_cost::first_skip},
      {"a cheap one clears the record", {costly, costly, 1us}, 0ms},
      {"and the next starts afresh", {costly, costly, 1us, costly}, yield_cost::first_skip},
      {"the skip stops growing at its longest", std::vector<clock_type::duration>(20, costly),
       yield_cost::longest_skip},
  };
  for (const yields_case& c : cases) {
    SCOPED_TRACE(c.name);
    yield_cost record;
    clock_type::time_point now = clock_type::time_point{} + 1h;
    bool cheap = true;
    for (const clock_type::duration took : c.took) {
      // Waits until the thread would yield again, in steps of 100 us, for a
      // second at most.
      for (int step = 0; !record.worth_yielding(now) && step < 10'000; ++step) {
        now += 100us;
      }
      ASSERT_TRUE(record.worth_yielding(now)) << "a skip that never ends";
      cheap = record.record(now, now + took);
      now += took;
    }
    EXPECT_EQ(cheap, c.skip == 0ms);
    EXPECT_TRUE(record.worth_yielding(now + c.skip));
    if (c.skip > 0ms) {
      EXPECT_FALSE(record.worth_yielding(now + c.skip - 1ns));
    }
  }
}

// A thread whose yield handed its core to a busy thread for a time slice
// skips yielding in the busy-waits that follow: they end in the sleep after
// their polls, instead of each handing the core away again. A thread pinned
// beside a spinning one makes busy-waits that nothing ends until one of them
// takes longer than an expensive yield, then at once makes ten more; with no
// skip, each would yield once and be switched out for it. Where those ten
// outlast the skip, the thread's core was taken from it meanwhile and the
// skip may have ended, and where the long wait was a preemption rather than
// a yield, no skip began (a scheduler may also hand a yield back at once):
// so the run is tried again, and the test asks for one run of ten waits,
// inside the skip, switched out once at most.
TEST(SpinUntil, AfterAnExpensiveYieldTheNextWaitsSkipYielding) {
#ifdef __linux__
  const testing_support::watchdog dog("busy-waits pinned beside a busy thread");
  const testing_support::busy_cpu busy;
  if (!busy.why_not().empty()) {
    GTEST_SKIP() << busy.why_not();
  }
  constexpr int waits = 10;
  constexpr int runs = 30;
  bool pinned = false;
  int long_waits = 0;               // runs that found a wait longer than an expensive yield
  int inside_skip = 0;              // of those, runs whose ten waits all came within the skip
  std::int64_t fewest = waits + 1;  // the fewest switches in such a run
  std::thread waiter([&] {
    pinned = testing_support::pin_to(busy.shared());
    const auto never = [] { return false; };
    for (int run = 0; run < runs && fewest > 1; ++run) {
      bool expensive = false;
      for (int i = 0; i < 100 && !expensive; ++i) {
        const auto start = clock_type::now();
        channels::detail::spin_until<std::atomic>(never);
        expensive = clock_type::now() - start > yield_cost::expensive;
      }
      if (!expensive) {
        continue;
      }
      ++long_waits;
      const auto begun = clock_type::now();
      const std::int64_t before = testing_support::involuntary_switches();
      for (int i = 0; i < waits; ++i) {
        channels::detail::spin_until<std::atomic>(never);
      }
      const std::int64_t switches = testing_support::involuntary_switches() - before;
      if (clock_type::now() - begun < yield_cost::first_skip) {
        ++inside_skip;
        fewest = std::min(fewest, switches);
      }
    }
  });
  waiter.join();
  if (!pinned) {
    GTEST_SKIP() << "cannot set a thread's CPU affinity here";
  }
  ASSERT_GT(long_waits, 0) << "no busy-wait beside the busy thread took a time slice, so no skip began";
  ASSERT_GT(inside_skip, 0) << "in each of " << long_waits
                            << " runs after a wait longer than an expensive yield, " << waits
                            << " busy-waits outlasted the skip: they yielded, or the core was taken";
  EXPECT_LE(fewest, 1) << "in each of " << inside_skip << " runs of " << waits
                       << " busy-waits inside a skip, the waiter was switched out " << fewest
                       << " times or more";
#else
  GTEST_SKIP() << "counts a thread's context switches with Linux's getrusage(RUSAGE_THREAD)";
#endif
}

}  // namespace
