// Preloaded into the program by the end-to-end tests (LD_PRELOAD): standard
// output takes each write a few bytes at a time and stalls a little after
// each piece, as a stream socket or a slow terminal may.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <ctime>

namespace {

constexpr std::size_t piece = 3;
constexpr timespec stall{.tv_sec = 0, .tv_nsec = 1'000'000};

using write_function = ssize_t (*)(int, const void*, std::size_t);

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved
extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): how dlsym hands back a function
  static const auto next = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
  if (fd != STDOUT_FILENO) {
    return next(fd, bytes, size);
  }
  const ssize_t written = next(fd, bytes, std::min(size, piece));
  nanosleep(&stall, nullptr);
  return written;
}
