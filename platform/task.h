// Starting concurrent tasks.
#pragma once

#include <new>
#include <system_error>
#include <thread>

namespace platform {

// Runs `routine` on a thread of its own, beside the caller. The caller keeps
// nothing with which to wait for or stop it: the task runs until it returns
// or the process ends. Returns why the thread could not be started (the
// system out of threads or of memory for one), or an empty error_code.
inline std::error_code start(void (*routine)()) noexcept {
  try {
    std::thread(routine).detach();
    return {};
  } catch (const std::system_error& error) {
    return error.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace platform
