// Threads queued on a channel one after another, in a known order.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <channels/cell.h>

namespace testing_support {

// Waiters made so far by channels built on counted_cell.
inline std::atomic<int> waiters_made{0};

// A cell that counts the waiters made with it. A channel makes a waiter under
// its lock just before it queues a thread that must wait, so once the count
// has gone up, that thread is in the queue.
template <class T>
class counted_cell : public channels::detail::cell<T> {
 public:
  counted_cell() { waiters_made.fetch_add(1); }
  explicit counted_cell(T value) : channels::detail::cell<T>(std::move(value)) { waiters_made.fetch_add(1); }
};

// Starts `call(k)` for k from 0 to `count` - 1, each on a thread of its own
// and each only once the one before is queued on a channel built on
// counted_cell.
inline std::vector<std::thread> queue_one_by_one(int count, const std::function<void(int)>& call) {
  waiters_made = 0;
  std::vector<std::thread> queued;
  for (int k = 0; k < count; ++k) {
    queued.emplace_back(call, k);
    while (waiters_made.load() != k + 1) {
      std::this_thread::yield();
    }
  }
  return queued;
}

}  // namespace testing_support
