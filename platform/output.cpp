#include "platform/output.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <algorithm>
#include <cstddef>

namespace platform {

#ifdef _WIN32

namespace {

// WriteFile on a standard handle bypasses the C runtime's text mode, so
// "\r\n" reaches the console, file or pipe exactly as written. A pipe in
// non-blocking mode that is full accepts zero bytes; the write is then
// retried after a millisecond, as a blocking pipe would wait.
std::error_code write_all(DWORD stream, std::string_view bytes) {
  HANDLE const out = GetStdHandle(stream);
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (WriteFile(out, bytes.data(), size, &written, nullptr) == FALSE) {
      return {static_cast<int>(GetLastError()), std::system_category()};
    }
    if (written == 0) {
      Sleep(1);
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::error_code write_stdout(std::string_view bytes) { return write_all(STD_OUTPUT_HANDLE, bytes); }
std::error_code write_stderr(std::string_view bytes) { return write_all(STD_ERROR_HANDLE, bytes); }

#else

namespace {

// A write to a pipe with no reader raises SIGPIPE, which would end the process
// mid-run. Ignored from start-up, such a write fails with EPIPE instead.
[[maybe_unused]] const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Waits until `fd` accepts more bytes, or reports why it never will (the
// write that follows then fails with the reason).
void wait_writable(int fd) {
  pollfd out{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&out, 1, -1) < 0 && errno == EINTR) {
  }
}

// A descriptor the process inherits may be non-blocking (the file
// description is shared with whoever set it so): a full one fails a write
// with EAGAIN, and the bytes are written once it drains instead of lost.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_writable(fd);
        continue;
      }
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::error_code write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }
std::error_code write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

#endif

}  // namespace platform
