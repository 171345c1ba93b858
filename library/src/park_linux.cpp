// The Linux futex, called directly. std::atomic::wait is not used: libstdc++
// 12 builds it on a count of sleepers that notify_one reads first and skips
// the system call when it reads zero (so a wake-up could be lost unless every
// change were seq_cst), and notify_one is a member function, which may not be
// called once a woken thread has destroyed the word.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include <channels/park.h>

namespace channels::detail {

namespace {

// The kernel's own 64-bit time, which FUTEX_WAIT takes relative to now: the
// futex call of a 64-bit system, or futex_time64 where time_t was 32 bits
// (C library's struct timespec may be either there).
struct kernel_timespec {
  std::int64_t tv_sec;
  std::int64_t tv_nsec;
};
#ifdef SYS_futex_time64
constexpr auto futex_call = SYS_futex_time64;
#else
constexpr auto futex_call = SYS_futex;
static_assert(sizeof(void*) == sizeof(std::int64_t), "a 32-bit system's futex call takes 32-bit time");
#endif

// The futex call on a word. Its result is not needed: a waiter looks at the
// word again either way.
void futex(const void* word, int op, std::uint32_t value, const kernel_timespec* timeout) noexcept {
  (void)::syscall(futex_call, word, op, value, timeout, nullptr, 0);
}

}  // namespace

// FUTEX_WAIT sleeps only if the word still holds `old` when the kernel, with
// the address's queue locked, reads it; FUTEX_WAKE takes the same lock. It
// returns at once if the word has changed, and now and then for no reason
// (a signal, a stale wake-up).
void park(const void* word, std::uint32_t old) noexcept { futex(word, FUTEX_WAIT_PRIVATE, old, nullptr); }

// The same with a timeout, which the kernel measures on the monotonic clock.
void park_for(const void* word, std::uint32_t old, std::int64_t nanoseconds) noexcept {
  constexpr std::int64_t billion = 1'000'000'000;
  const kernel_timespec timeout{nanoseconds / billion, nanoseconds % billion};
  futex(word, FUTEX_WAIT_PRIVATE, old, &timeout);
}

// The kernel looks up sleepers by address and never reads the word.
void unpark_one(const void* word) noexcept { futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr); }

}  // namespace channels::detail
