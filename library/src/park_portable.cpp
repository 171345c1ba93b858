// The wait for systems with no wait on an address of their own, in standard
// C++: sleepers wait on a condition variable of a table of buckets, chosen by
// the word's address, and the word is compared under the bucket's lock, which
// unpark_one takes too (park_bucket.h). std::atomic::wait is not used: its
// notify_one is a member function, which may not be called once a woken
// thread has destroyed the word, and some standard libraries' forms of it
// can lose a wake-up.
#include "park_portable.h"
#include "park_bucket.h"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <channels/park.h>

namespace channels::detail {

namespace {

using bucket = basic_bucket<std::mutex, std::condition_variable>;

// The bucket for an address. The table is made on first use and never
// destroyed: a thread may still sleep or wake in it while the process exits.
bucket& bucket_for(const void* address) {
  static auto* const table = new std::array<bucket, park_buckets>;
  return table->at(park_bucket(address));
}

}  // namespace

// Fibonacci hashing: the address times 2^64 divided by the golden ratio, whose
// top bits depend on every bit of the address. (The address itself, which
// std::hash gives in libstdc++, taken modulo the table's size, keeps only
// its low bits, and those are the same for words at the same offset of
// different stacks or heap blocks: they all shared one bucket.)
std::size_t park_bucket(const void* address) noexcept {
  static_assert(std::has_single_bit(park_buckets));
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15;
  constexpr int bits = std::countr_zero(park_buckets);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the address is what is hashed
  const auto word = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  return static_cast<std::size_t>((word * golden) >> (64 - bits));
}

// The word is the caller's std::atomic<std::uint32_t> (park.h).
void park(const void* word, std::uint32_t old) noexcept {
  bucket_for(word).park(*static_cast<const std::atomic<std::uint32_t>*>(word), old);
}

void park_for(const void* word, std::uint32_t old, std::int64_t nanoseconds) noexcept {
  bucket_for(word).park_for(*static_cast<const std::atomic<std::uint32_t>*>(word), old,
                            std::chrono::nanoseconds(nanoseconds));
}

// Words of several addresses may share a bucket, so every sleeper in it is
// woken and looks at its own word again; the word itself is never read.
void unpark_one(const void* word) noexcept { bucket_for(word).unpark_all(); }

}  // namespace channels::detail
