// Starting concurrent tasks.
#pragma once

#include <cstddef>
#include <system_error>

namespace runtime {

// Runs `routine` on a thread of its own, beside the caller, with `stack_size`
// bytes of stack for its own use, on top of what the system keeps there for
// the thread itself where the system says how much (glibc keeps the thread's
// static TLS there, however much the loaded libraries need), and never less
// than the system's least stack; whatever the process's limits would make a
// thread's stack by default. The caller keeps
// nothing with which to wait for or stop it: the task runs until it returns
// or the process ends. Returns why the thread could not be started (the
// system out of threads, or of memory for one), as an errno value of the
// generic category, or an empty error_code. Allocates nothing of its own and
// throws nothing, so a start that fails for want of memory can still be
// reported.
std::error_code start(void (*routine)(), std::size_t stack_size) noexcept;

}  // namespace runtime
