// Starting concurrent tasks.
#pragma once

#include <thread>

namespace platform {

// Runs `routine` on a thread of its own, beside the caller. The caller keeps
// nothing with which to wait for or stop it: the task runs until it returns
// or the process ends.
inline void start(void (*routine)()) { std::thread(routine).detach(); }

}  // namespace platform
