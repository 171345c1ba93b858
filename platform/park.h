// Sleeping until another thread changes a word in memory: how a thread
// parked on a lock or a channel waits, using no CPU.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Blocks the calling thread for as long as `word` holds `old`, and returns
// once it holds something else (a seq_cst load saw the change). A change is
// seen only if the thread that makes it then calls wake_one; the change
// should be a seq_cst read-modify-write (see park.cpp).
void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) noexcept;

// Wakes one thread blocked in wait_while on `word`, if there is one.
void wake_one(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace platform
