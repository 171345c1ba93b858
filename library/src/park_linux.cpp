// The Linux futex, called directly. std::atomic::wait is not used: libstdc++
// 12 builds it on a count of sleepers that notify_one reads first and skips
// the system call when it reads zero (so a wake-up could be lost unless every
// change were seq_cst), and notify_one is a member function, which may not be
// called once a woken thread has destroyed the word.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <channels/park.h>

namespace channels {

namespace {

// The futex call on a word. Its result is not needed: a waiter looks at the
// word again either way.
void futex(const void* word, int op, std::uint32_t value) noexcept {
  (void)::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

}  // namespace

// FUTEX_WAIT sleeps only if the word still holds `old` when the kernel, with
// the address's queue locked, reads it; FUTEX_WAKE takes the same lock. It
// returns at once if the word has changed, and now and then for no reason
// (a signal, a stale wake-up).
void park(const void* word, std::uint32_t old) noexcept { futex(word, FUTEX_WAIT_PRIVATE, old); }

// The kernel looks up sleepers by address and never reads the word.
void unpark_one(const void* word) noexcept { futex(word, FUTEX_WAKE_PRIVATE, 1); }

}  // namespace channels
