// Starting concurrent tasks.
#pragma once

#include <cstddef>
#include <system_error>

namespace platform {

// Runs `routine` on a thread of its own, beside the caller, on a stack of
// `stack_size` bytes (or the system's least, if that is more), whatever the
// process's limits would make a thread's stack by default. The caller keeps
// nothing with which to wait for or stop it: the task runs until it returns
// or the process ends. Returns why the thread could not be started (the
// system out of threads, or of memory for one), as an errno value of the
// generic category, or an empty error_code. Allocates nothing of its own and
// throws nothing, so a start that fails for want of memory can still be
// reported.
std::error_code start(void (*routine)(), std::size_t stack_size) noexcept;

}  // namespace platform
