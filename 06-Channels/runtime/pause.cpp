#include "runtime/pause.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <thread>
#elif defined(__linux__)
#include <ctime>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#else
#include <thread>
#endif

namespace runtime {

#ifdef _WIN32

namespace {

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which MinGW's headers do not name.
constexpr DWORD high_resolution = 0x00000002;

// Waits on a high-resolution timer, free of the 15.6 ms scheduler tick that
// stretches an ordinary sleep. Returns false where the system refuses one.
bool wait_precisely(std::chrono::nanoseconds duration) {
  HANDLE const timer = CreateWaitableTimerExW(nullptr, nullptr, high_resolution, TIMER_ALL_ACCESS);
  if (timer == nullptr) {
    return false;
  }
  // A negative due time is relative, in units of 100 ns; round up so it never falls short.
  LARGE_INTEGER due;
  due.QuadPart = -((duration.count() + 99) / 100);
  const bool waited = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE &&
                      WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(timer);
  return waited;
}

}  // namespace

// Windows timers may fire a little early, so the wait is repeated until the
// steady clock confirms the whole duration has passed.
void pause(std::chrono::nanoseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (auto left = duration; left > left.zero(); left = end - std::chrono::steady_clock::now()) {
    if (!wait_precisely(left)) {
      std::this_thread::sleep_for(left);
    }
  }
}

#elif defined(__linux__)

namespace {

// A pause that cannot keep its promise would return early, and every caller
// would go on as though the time had passed: it stops the process instead,
// saying why. A clock that no longer fits the system's types (32-bit time_t
// past 2^31 seconds of uptime, or in a time namespace set that far ahead)
// fails with EOVERFLOW.
[[noreturn]] void fail(const char* call, int error) {
  // Not thread-safe, and no matter: the process ends here.
  (void)std::fprintf(stderr, "pause: %s failed: %s\n", call,
                     std::strerror(error));  // NOLINT(concurrency-mt-unsafe)
  std::abort();
}

}  // namespace

// A sleep to a deadline on the monotonic clock (which is steady_clock's). A
// handled signal interrupts it, and it goes back to sleep until the same
// deadline: a relative sleep restarted with what remains would add the
// timer's slack, 50 us, at every interruption. The deadline is made in the
// system's own types, which may be 32 bits wide (long on 32-bit systems,
// and time_t there too where a build does not ask for 64-bit time): a
// deadline past the last second time_t holds is that last second.
void pause(std::chrono::nanoseconds duration) {
  using seconds_type = decltype(timespec::tv_sec);
  using nanoseconds_type = decltype(timespec::tv_nsec);
  if (duration <= std::chrono::nanoseconds::zero()) {
    return;
  }
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
    fail("clock_gettime", errno);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // Under a second, so it fits any tv_nsec, and the sum below under two.
  const auto part = static_cast<nanoseconds_type>((duration - whole).count());
  constexpr seconds_type last = std::numeric_limits<seconds_type>::max();
  if (whole.count() >= last - deadline.tv_sec) {
    deadline.tv_sec = last;
    deadline.tv_nsec = 999'999'999;
  } else {
    deadline.tv_sec += static_cast<seconds_type>(whole.count());
    deadline.tv_nsec += part;
    if (deadline.tv_nsec >= 1'000'000'000) {
      ++deadline.tv_sec;
      deadline.tv_nsec -= 1'000'000'000;
    }
  }
  // clock_nanosleep returns the error itself, and sets no errno.
  int error = 0;
  while ((error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
  }
  if (error != 0) {
    fail("clock_nanosleep", error);
  }
}

#else

// To a deadline too, in standard C++.
void pause(std::chrono::nanoseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(end);
  }
}

#endif

}  // namespace runtime
