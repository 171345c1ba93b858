#include "runtime/task.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#else
#include <pthread.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#endif

namespace runtime {

// The system's own thread start, called directly: std::thread allocates its
// state on the heap and reports a failure by throwing, which needs memory too.
// The routine travels as the thread's argument (a function pointer converts to
// void* and back on every system this builds for).

#ifdef _WIN32

namespace {

unsigned __stdcall run(void* routine) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the argument is the routine
  reinterpret_cast<void (*)()>(routine)();
  return 0;
}

}  // namespace

// _beginthreadex, not CreateThread, so the C runtime is set up for the
// thread; it sets errno when it fails. The size is what the stack reserves
// (the system rounds it up to its granularity); the executable's default
// would otherwise decide it. Closing the handle detaches the thread.
std::error_code start(void (*routine)(), std::size_t stack_size) noexcept {
  if (stack_size > std::numeric_limits<unsigned>::max()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): see run
  const std::uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run, reinterpret_cast<void*>(routine),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    return {errno, std::generic_category()};
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): _beginthreadex returns the handle as an integer
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return {};
}

#else

namespace {

void* run(void* routine) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the argument is the routine
  reinterpret_cast<void (*)()>(routine)();
  return nullptr;
}

// What the C library keeps for itself out of a thread's stack, before the
// routine has a byte of it. glibc puts the thread's static TLS there (which
// grows with every library loaded with initial-exec TLS, and with the
// glibc.rtld.optional_static_tls tunable), along with its least stack and a
// guard page, and says how much in __pthread_get_minstack: a symbol of its
// own (GLIBC_PRIVATE), looked up rather than linked, which other language
// runtimes ask for the same reason. Zero where the C library cannot say; the
// system's least stack is still kept to.
std::size_t kept_by_the_system(const pthread_attr_t& attr) {
#ifdef __GLIBC__
  if (void* const symbol = dlsym(RTLD_DEFAULT, "__pthread_get_minstack")) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a function found by name
    return reinterpret_cast<std::size_t (*)(const pthread_attr_t*)>(symbol)(&attr);
  }
#else
  (void)attr;
#endif
  return 0;
}

}  // namespace

// Made detached, so nothing of the thread waits to be joined. Its stack is
// sized here: by default it would be as large as the stack limit (8 MiB, or
// more than the address space holds where the limit is raised), and a size
// given as is would be shared with the C library's own use of it.
std::error_code start(void (*routine)(), std::size_t stack_size) noexcept {
  pthread_attr_t detached{};
  if (const int error = pthread_attr_init(&detached); error != 0) {
    return {error, std::generic_category()};
  }
  const auto least = sysconf(_SC_THREAD_STACK_MIN);  // long, as POSIX has it
  const std::size_t kept = kept_by_the_system(detached);
  int error = pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  if (error == 0 && stack_size > std::numeric_limits<std::size_t>::max() - kept) {
    error = EINVAL;
  }
  if (error == 0) {
    error = pthread_attr_setstacksize(
        &detached, std::max(stack_size + kept, least > 0 ? static_cast<std::size_t>(least) : 0));
  }
  if (error == 0) {
    pthread_t thread{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): see run
    error = pthread_create(&thread, &detached, run, reinterpret_cast<void*>(routine));
  }
  (void)pthread_attr_destroy(&detached);
  return {error, std::generic_category()};
}

#endif

}  // namespace runtime
