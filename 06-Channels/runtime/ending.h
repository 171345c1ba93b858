// The end of a process's writing: calls that must finish before the process
// goes, and the end that waits for them.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime {

// Counts the calls under way, and marks the end after which no call begins.
// Either a call sees the end and does nothing, or the end sees the call and
// can wait for it: never neither. It is constant-initialized and trivially
// destructible, so a constinit one outlives every thread that may still call
// it while the process exits.
//
// Atom is the atomic type it is built on: std::atomic, or a model checker's
// stand-in.
template <template <class> class Atom = std::atomic>
class basic_ending {
 public:
  constexpr basic_ending() noexcept = default;
  basic_ending(const basic_ending&) = delete;
  basic_ending& operator=(const basic_ending&) = delete;

  // Counts a call in and returns true, unless the end was announced before
  // the call could be counted: then returns false, with nothing counted. A
  // call counted in is seen by every idle() after announce() until it
  // leaves.
  [[nodiscard]] bool enter() noexcept {
    calls_.fetch_add(1, both_ways);
    if (ended_.load(both_ways) == 0) {
      return true;
    }
    leave();
    return false;
  }

  // Counts out a call that enter() counted in. What the call did before it
  // is seen by the thread whose idle() then returns true.
  void leave() noexcept { calls_.fetch_sub(1, both_ways); }

  // Marks the end: every enter() that begins after this returns false.
  void announce() noexcept { ended_.store(1, both_ways); }

  // After announce(): whether every call counted in has left, and what each
  // of them did is seen by the caller.
  [[nodiscard]] bool idle() const noexcept { return calls_.load(both_ways) == 0; }

 private:
  // A call writes the count and then reads the end; the end writes the end
  // and then reads the count. Only a single total order over all four keeps
  // both reads from missing the other side's write (acquire and release
  // would let each read an older value), so all four are sequentially
  // consistent; the count's changes and its last read carry what a call did
  // to the end as well.
  static constexpr std::memory_order both_ways = std::memory_order_seq_cst;

  Atom<std::uint32_t> ended_{0};  // 1 once the end is announced
  Atom<std::uint32_t> calls_{0};  // calls counted in and not yet out
};

// The ending the program uses.
using ending = basic_ending<>;

}  // namespace runtime
