// Which bucket of the portable wait's table (park_portable.cpp) a word's
// sleepers share.
#pragma once

#include <cstddef>

namespace channels::detail {

// The number of buckets in the portable wait's table.
inline constexpr std::size_t park_buckets = 64;

// The bucket, below park_buckets, of the word at `address`. Every bit of the
// address counts, so words at the same offset of different threads' stacks,
// or of different heap blocks, which share their low bits, spread over the
// buckets as evenly as any words do.
std::size_t park_bucket(const void* address) noexcept;

}  // namespace channels::detail
