// A value each thread has of its own, as an executor uses to tell its own
// threads from others.
#pragma once

namespace channels::detail {

// The calling thread's own T for `Owner` (the type that keeps it, so that
// two owners' slots stay apart), value-initialized in every thread. Atom is
// the atomic type the owner is built on: a model checker, whose threads all
// run on one system thread, specializes the slot for its own atomic type
// with a value per thread of its own.
template <template <class> class Atom, class T, class Owner>
struct thread_slot {
  static T& get() noexcept { return value; }

 private:
  static constinit inline thread_local T value{};
};

}  // namespace channels::detail
