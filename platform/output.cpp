#include "platform/output.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <algorithm>
#include <cstddef>

namespace platform {

#ifdef _WIN32

// WriteFile on the standard output handle bypasses the C runtime's text mode,
// so "\r\n" reaches the console, file or pipe exactly as written.
std::error_code write_stdout(std::string_view bytes) {
  HANDLE const out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (WriteFile(out, bytes.data(), size, &written, nullptr) == FALSE) {
      return {static_cast<int>(GetLastError()), std::system_category()};
    }
    if (written == 0) {
      return {ERROR_WRITE_FAULT, std::system_category()};
    }
    bytes.remove_prefix(written);
  }
  return {};
}

#else

namespace {

// A write to a pipe with no reader raises SIGPIPE, which would end the process
// mid-run. Ignored from start-up, such a write fails with EPIPE instead.
[[maybe_unused]] const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

std::error_code write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

#endif

}  // namespace platform
