// The processor's hint that a thread is busy-waiting.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
// The intrinsic alone, rather than all of <intrin.h>, whose weight every
// file that includes the channel would carry.
extern "C" void _mm_pause();
#pragma intrinsic(_mm_pause)
#elif defined(_MSC_VER) && !defined(__clang__) && defined(_M_ARM64)
extern "C" void __yield();
#pragma intrinsic(__yield)
#endif

namespace channels::detail {

// Tells the processor that the calling thread is busy-waiting, so that it
// spends less power and gives way to a sibling hardware thread. Does nothing
// where the processor has no such hint. GCC and Clang (clang-cl too) spell it
// as a builtin or one instruction, MSVC as an intrinsic.
inline void spin_hint() noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#elif (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__aarch64__) || (defined(__ARM_ARCH) && __ARM_ARCH >= 7))
  __asm__ __volatile__("yield");  // ARMv7 and later; older ARM has no such hint
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
  __yield();
#endif
}

}  // namespace channels::detail
