// Suspending the calling thread for a while.
#pragma once

#include <chrono>

namespace runtime {

// Suspends the calling thread, using no CPU, for at least `duration` and as
// little longer as the system's timers allow. Signals that the thread handles
// meanwhile do not lengthen it, however many come. Never returns early: if
// the system's clock cannot be read or slept on (a 32-bit clock run past
// what it holds), it says so on standard error and aborts the process.
void pause(std::chrono::nanoseconds duration);

}  // namespace runtime
