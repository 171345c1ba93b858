// The wait on a word (park.h) on its own, for the system's form and, in the
// portable_park build, the portable table. A lost wake-up shows as a test
// stuck in a wait, which the watchdog ends within seconds, naming the test.
#include <channels/park.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "unit/threads.h"
#include "unit/watchdog.h"
#ifdef CHANNELS_PARK_PORTABLE
#include "park_portable.h"
#endif

namespace {

using namespace std::chrono_literals;
using word = std::atomic<std::uint32_t>;

TEST(Park, ReturnsAtOnceIfTheWordHoldsSomethingElse) {
  const testing_support::watchdog dog("wait_while on a word that does not hold the old value");
  const word w{1};
  channels::detail::wait_while(w, 0);
}

// The sleeper stays asleep until the change, and wakes for its wake_one.
TEST(Park, SleeperWakesForTheChange) {
  const testing_support::watchdog dog("a sleeper whose word changed and was woken");
  word w{0};
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    channels::detail::wait_while(w, 0);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "returned while the word still held the old value";
  w.store(1);
  channels::detail::wake_one(&w);
  sleeper.join();
  EXPECT_TRUE(returned);
}

// Two threads take turns on one word through wait_while and wake_one alone,
// with no busy-wait in front, so the sleeper sleeps and wakes at nearly every
// turn; a wake-up lost in any of them stops both for good. With `polling`,
// the other thread polls for its turn instead of sleeping, and takes it back
// at once: its change and wake-up then fall, time and again, between the
// sleeper's look at the word and its sleep, where a wake-up is most easily
// lost.
void ping_pong(word& turn, int rounds, bool polling, const testing_support::watchdog& dog) {
  std::thread sleeper([&] {
    for (int i = 0; i < rounds; ++i) {
      channels::detail::wait_while(turn, 0);
      turn.store(0);
      channels::detail::wake_one(&turn);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    dog.advanced();
    turn.store(1);
    channels::detail::wake_one(&turn);
    if (polling) {
      while (turn.load() != 0) {
        std::this_thread::yield();
      }
    } else {
      channels::detail::wait_while(turn, 1);
    }
  }
  sleeper.join();
}

TEST(Park, PingPong) {
  for (const bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "one side polling" : "both sides sleeping");
    const testing_support::watchdog dog(polling ? "a ping-pong, one side polling, the other in wait_while"
                                                : "a ping-pong through wait_while and wake_one");
    word turn{0};
    ping_pong(turn, 20000, polling, dog);
  }
}

// Eight ping-pongs at once, on eight words that share the portable table's
// buckets (and, with the futex, simply eight words): a wake-up for one word
// must reach its own sleeper and leave the others' alone.
TEST(Park, PingPongsOnWordsSharingBuckets) {
  const testing_support::watchdog dog("eight ping-pongs on words sharing buckets");
  constexpr std::size_t pairs = 8;
  const auto words = std::make_unique<std::array<word, 4096>>();
  std::vector<word*> chosen;
#ifdef CHANNELS_PARK_PORTABLE
  // Four words from each of two buckets.
  std::array<std::vector<word*>, channels::detail::park_buckets> by_bucket;
  for (word& w : *words) {
    by_bucket.at(channels::detail::park_bucket(&w)).push_back(&w);
  }
  for (std::size_t i = 0; i < pairs; ++i) {
    chosen.push_back(by_bucket.at(i % 2).at(i / 2));
  }
#else
  for (std::size_t i = 0; i < pairs; ++i) {
    chosen.push_back(&words->at(i));
  }
#endif
  ASSERT_EQ(chosen.size(), pairs);
  std::vector<std::thread> players;
  players.reserve(pairs);
  for (word* w : chosen) {
    players.emplace_back([w, &dog] { ping_pong(*w, 2000, false, dog); });
  }
  testing_support::join_all(players);
}

// wake_one uses the address alone: the word may be gone by then.
TEST(Park, WakeOneNeverTouchesTheWord) {
  auto* const gone = new word{0};
  const word* volatile address = gone;  // volatile: the compiler forgets where it came from
  delete gone;
  // The address of a freed word is what the test passes; a read of the word
  // shows under AddressSanitizer.
  channels::detail::wake_one(address);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

#ifdef CHANNELS_PARK_PORTABLE
// The table spreads words that share their low address bits: words at the
// same place in different threads' stacks, and words at the start of heap
// blocks of one size. Taken modulo 64 as they are, all of 200 threads' words
// landed in 1 bucket and 1,000 heap words in 4.
TEST(PortableTable, SpreadsWordsOverItsBuckets) {
  const auto spread = [](const std::vector<const void*>& addresses) {
    std::array<std::size_t, channels::detail::park_buckets> load{};
    for (const void* a : addresses) {
      ++load.at(channels::detail::park_bucket(a));
    }
    return load;
  };

  constexpr std::size_t threads = 64;
  std::vector<const void*> on_stacks(threads);
  std::latch all_there(threads);
  testing_support::on_threads(static_cast<int>(threads), [&](int t) {
    const word mine{0};
    on_stacks.at(static_cast<std::size_t>(t)) = &mine;
    all_there.arrive_and_wait();  // each stack stays in use until all are recorded
  });
  // At least 24 buckets: 64 words placed at random leave fewer than 32 in
  // use in about 1 run of 8,000, and fewer than 28 in none of a million.
  const auto stacks = spread(on_stacks);
  EXPECT_GE(std::count_if(stacks.begin(), stacks.end(), [](std::size_t n) { return n > 0; }), 24)
      << "64 threads' words over too few buckets";

  constexpr std::size_t blocks = 1000;
  std::vector<std::unique_ptr<word>> heap;
  std::vector<const void*> on_heap;
  for (std::size_t i = 0; i < blocks; ++i) {
    heap.push_back(std::make_unique<word>(0));
    on_heap.push_back(heap.back().get());
  }
  // Three times a bucket's share: blocks handed out in a row hash evenly,
  // but a heap that earlier work has freed into hands out blocks from all
  // over, and words placed at random fill the fullest of the 64 buckets past
  // twice its share in about 1 run of 100 (past three times, never in a
  // million simulated ones). Taken modulo 64, the fullest held 384.
  const auto heaped = spread(on_heap);
  EXPECT_LE(*std::max_element(heaped.begin(), heaped.end()), 3 * blocks / channels::detail::park_buckets)
      << "a bucket with more than three times its share of 1,000 heap words";
}
#endif

}  // namespace
