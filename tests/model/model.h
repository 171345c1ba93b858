// Stand-ins for std::atomic, channels::detail::cell, std::thread and
// channels::detail::thread_slot that run under the Relacy model checker, so
// that the channel, the lock, the executors and the ending are checked as
// they ship, with these types as their template arguments. Every operation
// records where in the checked code it was called from, so a reported
// history names the lines of channel.h, mutex.h, loop.h, pool.h and ending.h.
#pragma once
// Relacy defines the std::memory_order_* names as macros of its own; this
// file spells them std::memory_order::*.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <channels/park.h>
#include <channels/select.h>
#include <channels/spin.h>
#include <channels/thread_slot.h>

// After every standard header: Relacy's `$` macro breaks some of them.
#include <relacy/relacy.hpp>

namespace model {

// A place in the source, taken where a default argument `here::current()` is
// written out: in the checked code's call. (std::source_location would do,
// but Clang 14 cannot build libstdc++'s.)
struct here {
  const char* function;
  const char* file;
  unsigned line;

  static constexpr here current(const char* function = __builtin_FUNCTION(),
                                const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return {function, file, line};
  }
};

inline rl::debug_info where(const here& at) { return {at.function, at.file, at.line}; }

// A function of the checked code: the file it is in (its last path
// component; empty for any file, as for a standard library's, whose files
// differ from one library to another) and its name.
struct site {
  std::string_view file;
  std::string_view function;
};

// Whether `at` is in the function `where` names. GCC names a function
// template's instance with its arguments ("wait_loop<...>"), Clang without.
inline bool in(const here& at, const site& where) {
  const std::string_view path = at.file;
  const std::string_view name = at.function;
  const std::size_t slash = path.find_last_of("/\\");
  return (where.file.empty() || path.substr(slash == std::string_view::npos ? 0 : slash + 1) == where.file) &&
         name.starts_with(where.function) &&
         (name.size() == where.function.size() || name[where.function.size()] == '<');
}

// A deliberate mistake the stand-in atomic makes in the checked code, at the
// operations one function of it calls, to show that the checker catches it.
// The checked headers stay as they ship: each fault changes what one of
// their operations does, as a mutant of that line would.
enum class fault {
  none,
  weaker_order,  // an operation of one kind at `at` is made with `order`
  blind_store,   // a compare-exchange at `at` is a relaxed store that always
                 // succeeds, overwriting whatever came in meanwhile
  late_touch,    // an exchange at `at` touches again the word the thread last
                 // exchanged at `released`, as an unlock moved after it would
  skipped_lock,  // the stand-in mutex's lock at `at`, and the unlock that
                 // undoes it, do nothing, as code that made no lock would
  lost_wake,     // a wake_one at `at` wakes nobody, as a wake-up left out would
  shared_slot,   // every thread finds the first thread's value in its own
                 // thread_slot, as a slot that is not thread_local would
                 // make it
};

// The kinds of operation a weaker order may be made at.
enum class operation { load, store, exchange, fetch_add };

struct seeding {
  fault kind = fault::none;
  site at;
  operation made_at = operation::load;                   // weaker_order: which operation
  std::memory_order order = std::memory_order::relaxed;  // weaker_order: its order
  site released;                                         // late_touch
};

// The fault a search makes, and how many operations it was made at: a fault
// made at none shows nothing, and says so (its call site moved or was
// renamed) rather than pass as "no fault found".
inline seeding seeded;
inline std::int64_t seeds_fired = 0;

// Whether the seeded fault is made at an operation of kind `kind` at `at`,
// counting it if so.
inline bool weakened(operation kind, const here& at) {
  if (seeded.kind != fault::weaker_order || seeded.made_at != kind || !in(at, seeded.at)) {
    return false;
  }
  ++seeds_fired;
  return true;
}

constexpr rl::memory_order order(std::memory_order mo) {
  switch (mo) {
    case std::memory_order::relaxed:
      return rl::mo_relaxed;
    case std::memory_order::consume:
      return rl::mo_consume;
    case std::memory_order::acquire:
      return rl::mo_acquire;
    case std::memory_order::release:
      return rl::mo_release;
    case std::memory_order::acq_rel:
      return rl::mo_acq_rel;
    case std::memory_order::seq_cst:
      return rl::mo_seq_cst;
  }
  return rl::mo_seq_cst;
}

// The order a compare-exchange with one order uses when it fails.
constexpr std::memory_order failure_order(std::memory_order mo) {
  switch (mo) {
    case std::memory_order::acq_rel:
      return std::memory_order::acquire;
    case std::memory_order::release:
      return std::memory_order::relaxed;
    default:
      return mo;
  }
}

// The stand-in for the futex: the kernel's queues of sleepers, one per
// address slept on, kept apart from the words so that a wake-up on the
// address of a word already destroyed is harmless, as it is on Linux. A word
// made later at the same address shares the queue, so a stale wake-up
// reaches it, as it would there.
//
// It adds no order of its own. Its queues are the checker's bare wait sets,
// which move no clock from a waker to the thread it wakes (Relacy's own futex
// on its atomics does: a release by the wake and an acquire by the woken
// thread, which would hide a wait that failed to acquire); and its read of
// the word is relaxed. So whatever orders a woken thread after the change it
// waited for must come from wait_loop's own load, as on Linux.
//
// One table lives in each scenario (see suite below), made afresh for each
// schedule the checker explores; `current` points at it.
class futexes {
 public:
  // Whether the checker tries a sleeper waking for no reason: set for each
  // search, as it multiplies the schedules to explore.
  enum class spurious { tried, not_tried };
  static inline spurious wakes = spurious::not_tried;

  // The most threads a scenario has: the size of each queue.
  static constexpr rl::thread_id_t max_threads = 4;

  // Not to be copied: `current` points at the one table. (Relacy defines
  // `delete` as a macro, so the copy cannot be declared deleted here.)
  futexes() { current = this; }
  ~futexes() { current = nullptr; }

  // FUTEX_WAIT on `word`, found at `address`: reads the word and, if it holds
  // `old`, sleeps, the two as one step against wake (the kernel makes them so
  // with the lock of the address's queue; here no other thread runs between
  // them). The read is a relaxed read-modify-write that adds nothing, because
  // the checker may let a plain relaxed load return an older value than the
  // latest, and the kernel's read follows every change whose wake-up came
  // before it. With `wakes` tried, the sleeper may also wake for no reason,
  // which the checker then tries at every step where its bound on
  // preemptions would let it switch threads.
  // With `timed`, the sleep may also end by its timeout, which the checker
  // tries wherever it could.
  static void wait(rl::atomic<int>& word, int old, const void* address, const rl::debug_info& at,
                   bool timed = false) {
    rl::context& c = rl::ctx();
    c.sched();
    const rl::preemption_disabler atomically(c);
    if (word.fetch_add(0, rl::mo_relaxed, at) == old) {
      (void)queue_of(address).park_current(c, timed, wakes == spurious::tried, false, at);
    }
  }

  // FUTEX_WAKE of one sleeper on `address`. Like the kernel, it looks the
  // sleepers up by address and never touches the word, which may be gone.
  static void wake(const void* address, const rl::debug_info& at) {
    rl::context& c = rl::ctx();
    c.sched();
    (void)queue_of(address).unpark_one(c, at);
  }

 private:
  // The queue of sleepers on `address`.
  static rl::waitset<max_threads>& queue_of(const void* address) {
    RL_ASSERT(current != nullptr);
    futexes& table = *current;
    std::size_t i = 0;
    while (i < table.used_ && table.addresses_.at(i) != address) {
      ++i;
    }
    if (i == table.used_) {
      RL_ASSERT(table.used_ < table.addresses_.size());
      table.addresses_.at(table.used_++) = address;
    }
    return table.queues_.at(i);
  }

  static inline futexes* current = nullptr;

  std::array<rl::waitset<max_threads>, 16> queues_;
  std::array<const void*, 16> addresses_{};
  std::size_t used_ = 0;
};

// A scenario with the futex table its threads sleep on.
template <class Scenario, rl::thread_id_t threads>
struct suite : rl::test_suite<Scenario, threads> {
  static_assert(threads <= futexes::max_threads);
  futexes sleepers;
};

// The subset of std::atomic<T> the channel and the lock use, for a 32-bit T,
// kept in a Relacy atomic int.
template <class T>
class atomic {
  static_assert(sizeof(T) == sizeof(int), "the model's futex word is an int");

 public:
  // Not copyable, as the Relacy atomic inside is not.
  explicit atomic(T value = T{}) : word_(static_cast<int>(value)) {}

  T load(std::memory_order mo = std::memory_order::seq_cst, const here& at = here::current()) const {
    if (weakened(operation::load, at)) {
      mo = seeded.order;
    }
    return static_cast<T>(word_.load(order(mo), where(at)));
  }

  void store(T value, std::memory_order mo = std::memory_order::seq_cst, const here& at = here::current()) {
    if (weakened(operation::store, at)) {
      mo = seeded.order;
    }
    word_.store(static_cast<int>(value), order(mo), where(at));
  }

  T fetch_add(T value, std::memory_order mo = std::memory_order::seq_cst, const here& at = here::current()) {
    if (weakened(operation::fetch_add, at)) {
      mo = seeded.order;
    }
    return static_cast<T>(word_.fetch_add(static_cast<int>(value), order(mo), where(at)));
  }

  T fetch_sub(T value, std::memory_order mo = std::memory_order::seq_cst, const here& at = here::current()) {
    return static_cast<T>(word_.fetch_sub(static_cast<int>(value), order(mo), where(at)));
  }

  T exchange(T value, std::memory_order mo = std::memory_order::seq_cst, const here& at = here::current()) {
    if (seeded.kind == fault::none) {  // every ordinary search: no call site to look up
      return static_cast<T>(word_.exchange(static_cast<int>(value), order(mo), where(at)));
    }
    if (weakened(operation::exchange, at)) {
      mo = seeded.order;
    }
    const auto old = static_cast<T>(word_.exchange(static_cast<int>(value), order(mo), where(at)));
    if (seeded.kind == fault::late_touch) {
      const atomic*& mine = released.at(static_cast<std::size_t>(rl::ctx().current_thread()));
      if (in(at, seeded.released)) {
        mine = this;
      } else if (in(at, seeded.at) && mine != nullptr) {
        ++seeds_fired;
        (void)mine->word_.load(rl::mo_relaxed, where(at));
      }
    }
    return old;
  }

  bool compare_exchange_strong(T& expected, T desired, std::memory_order success, std::memory_order failure,
                               const here& at = here::current()) {
    if (seeded.kind == fault::blind_store && in(at, seeded.at)) {
      ++seeds_fired;
      word_.store(static_cast<int>(desired), rl::mo_relaxed, where(at));
      return true;
    }
    int seen = static_cast<int>(expected);
    const bool swapped = word_.compare_exchange_strong(seen, static_cast<int>(desired), order(success),
                                                       where(at), order(failure), where(at));
    expected = static_cast<T>(seen);
    return swapped;
  }

  bool compare_exchange_strong(T& expected, T desired, std::memory_order mo = std::memory_order::seq_cst,
                               const here& at = here::current()) {
    return compare_exchange_strong(expected, desired, mo, failure_order(mo), at);
  }

  // channels::detail::wait_while as on Linux: the program's own wait_loop, with the
  // stand-in futex for the system call.
  friend T wait_while(const atomic& word, T old, const here& at = here::current()) {
    return channels::detail::wait_loop(
        word, old, [&] { futexes::wait(word.word_, static_cast<int>(old), &word, where(at)); });
  }

  // channels::detail::wait_while_until as on Linux: the program's own
  // wait_loop_until, with a timed sleep on the stand-in futex. The checker's
  // clock stands still, so the deadline passes when a sleep ends by its
  // timeout, as the checker tries at every point it may: the deadline then
  // races everything another thread does meanwhile.
  template <class Deadline>
  friend T wait_while_until(const atomic& word, T old, const Deadline& /*deadline*/,
                            const here& at = here::current()) {
    bool timed_out = false;
    return channels::detail::wait_loop_until(word, old, [&] {
      if (timed_out) {
        return false;
      }
      futexes::wait(word.word_, static_cast<int>(old), &word, where(at), true);
      timed_out = true;  // or woken: then the loop sees the change first
      return true;
    });
  }

  // channels::detail::wake_one as on Linux: the stand-in futex's wake on the address.
  friend void wake_one(const atomic* word, const here& at = here::current()) {
    if (seeded.kind == fault::lost_wake && in(at, seeded.at)) {
      ++seeds_fired;
      return;
    }
    futexes::wake(word, where(at));
  }

 private:
  mutable rl::atomic<int> word_;

  // For late_touch: the word each thread last exchanged at the released site.
  static inline std::array<const atomic*, futexes::max_threads> released{};
};

// The subset of std::mutex that the portable wait's buckets use, on the
// checker's own mutex, so that std::unique_lock and std::lock_guard work
// with it; and, for the seeded fault skipped_lock, a lock that does nothing
// where the fault says.
class mutex {
 public:
  void lock(const here& at = here::current()) {
    if (seeded.kind == fault::skipped_lock && in(at, seeded.at)) {
      ++seeds_fired;
      skipping_.at(thread()) = true;
      return;
    }
    lock_.lock(where(at));
  }

  // Undoes lock: does nothing after a lock skipped.
  void unlock(const here& at = here::current()) {
    if (std::exchange(skipping_.at(thread()), false)) {
      return;
    }
    lock_.unlock(where(at));
  }

 private:
  friend class condition_variable;

  static std::size_t thread() { return static_cast<std::size_t>(rl::ctx().current_thread()); }

  rl::mutex lock_;
  std::array<bool, futexes::max_threads> skipping_{};  // each thread's last lock of it skipped
};

// The subset of std::condition_variable that the portable wait's buckets
// use, on the checker's own, which may wake a waiter for no reason, as the
// standard's may. A timed wait may end by its timeout wherever the checker
// chooses.
class condition_variable {
 public:
  void wait(std::unique_lock<mutex>& held, const here& at = here::current()) {
    changed_.wait(held.mutex()->lock_, where(at));
  }

  template <class Duration>
  bool wait_for(std::unique_lock<mutex>& held, const Duration& timeout, const here& at = here::current()) {
    return changed_.wait_for(held.mutex()->lock_, timeout, where(at));
  }

  void notify_all(const here& at = here::current()) { changed_.notify_all(where(at)); }

 private:
  rl::condition_variable changed_;
};

}  // namespace model

// A waiter under the model polls once a hint apart and once a yield apart
// before it sleeps: enough for the schedules where its counterpart finishes
// during the spin, during the yield, or only after it sleeps. More polls would
// reach no other state, only more schedules.
template <>
struct channels::detail::spin_budget<model::atomic> {
  // One poll: the first, which every busy-wait makes.
  class polling {
   public:
    static bool more() { return false; }
    static void caught() {}
  };

  // One yield, whatever the time: the checker's clock stands still. The
  // yield itself is nothing: the checker's threads are its own, and it
  // switches between them at every operation on its atomics as its search
  // requires. A yield promises no order, so this one is no weaker than the
  // system's.
  class yielding {
   public:
    bool give_way() { return left_-- > 0; }

   private:
    int left_ = 1;
  };
};

// A select's order of its cases under the model: every draw is the checker's
// choice, so that it tries each order a random draw could make.
template <>
struct channels::detail::select_chance<model::atomic> {
  static std::uint32_t below(std::uint32_t n) { return rl::rand(n); }
};

namespace model {

// The subset of std::thread that channels::basic_pool uses, on the
// checker's dynamic threads: the thread starts running `f` at once, the
// checker scheduling it among the scenario's own, and join waits for it to
// end. A scenario that makes them counts them in its dynamic_thread_count.
class thread {
 public:
  thread() = default;

  template <class F>
  explicit thread(F f)
      : body_(std::make_unique<runs<F>>(std::move(f))), started_(std::make_unique<rl::dyn_thread>()) {
    started_->start(&enter, body_.get());
  }

  [[nodiscard]] bool joinable() const { return started_ != nullptr; }

  void join() {
    started_->join();
    started_.reset();
    body_.reset();
  }

 private:
  struct body {
    virtual ~body() = default;
    virtual void run() = 0;
  };

  template <class F>
  struct runs : body {
    explicit runs(F f) : f_(std::move(f)) {}
    void run() override { f_(); }
    F f_;
  };

  static void* enter(void* what) {
    static_cast<body*>(what)->run();
    return nullptr;
  }

  std::unique_ptr<body> body_;
  std::unique_ptr<rl::dyn_thread> started_;
};

}  // namespace model

// A value each of the checker's threads has of its own, as thread_local
// gives each system thread one (the checker runs all of its threads on
// one). With the seeded fault shared_slot, every thread gets the first
// thread's.
template <class T, class Owner>
struct channels::detail::thread_slot<model::atomic, T, Owner> {
  static T& get() {
    if (model::seeded.kind == model::fault::shared_slot) {
      ++model::seeds_fired;
      return values.front();
    }
    return values.at(static_cast<std::size_t>(rl::ctx().current_thread()));
  }

 private:
  static inline std::array<T, model::futexes::max_threads> values{};
};

namespace model {

// channels::detail::cell with every access recorded: access() as a write, and, for
// the scenarios' own checks, read() as a read. The checker reports a data
// race when an access is not ordered after the cell's last write, or a
// write not ordered after every read since.
template <class T>
class cell {
 public:
  explicit cell(const here& at = here::current()) : cell(T{}, at) {}
  explicit cell(T value, const here& at = here::current()) : value_(std::move(value)) {
    record_(where(at)).store(0);
  }

  [[nodiscard]] const T& read(const here& at = here::current()) const {
    (void)record_(where(at)).load();
    return value_;
  }

  [[nodiscard]] T& access(const here& at = here::current()) {
    record_(where(at)).store(0);
    return value_;
  }

 private:
  T value_;
  rl::var<int> record_;  // stands for value_ in the checker's records
};

}  // namespace model
