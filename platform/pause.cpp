#include "platform/pause.h"

#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace platform {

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

#else

void pause(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

#endif

}  // namespace platform
