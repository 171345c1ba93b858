// Starting a test's threads and waiting for them.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace testing_support {

// Waits for every thread of `threads` that was started to return.
inline void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

// Runs `body(k)` for k from 0 to `count` - 1, each on a thread of its own,
// and returns once all of them have returned.
template <class Body>
void on_threads(int count, const Body& body) {
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    running.emplace_back(body, k);
  }
  join_all(running);
}

}  // namespace testing_support
