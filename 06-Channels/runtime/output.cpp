#include "runtime/output.h"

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
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include <channels/mutex.h>
#include <channels/thread_safety.h>
#include "runtime/ending.h"
#include "runtime/write_all.h"

namespace runtime {

namespace {

// One line at a time goes out, on either stream: from its first byte to its
// last, across partial writes and waits for a full output, no other line's
// bytes come between. Never destroyed, so a task still printing while the
// process ends finds it intact.
constinit channels::detail::mutex line_lock;

// The calls of write_line under way, and the end, announced once main has
// returned: either a call sees the end and writes nothing, or the end sees
// the call and waits for it.
constinit ending lines;
static_assert(std::is_trivially_destructible_v<ending>,
              "the end outlives the threads still printing as the process exits");

#ifdef _WIN32

using stream = DWORD;
constexpr stream standard_output = STD_OUTPUT_HANDLE;
constexpr stream standard_error = STD_ERROR_HANDLE;

// WriteFile on a standard handle bypasses the C runtime's text mode, so
// "\r\n" reaches the console, file or pipe exactly as written. A pipe in
// non-blocking mode that is full accepts zero bytes; the write is then
// retried after a millisecond, as a blocking pipe would wait.
std::error_code write_to(stream to, std::string_view bytes) CHANNELS_REQUIRES(line_lock) {
  HANDLE const out = GetStdHandle(to);
  const auto put = [out](std::string_view rest) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), MAXDWORD));
    DWORD taken = 0;
    if (WriteFile(out, rest.data(), size, &taken, nullptr) == FALSE) {
      return written{0, {static_cast<int>(GetLastError()), std::system_category()}};
    }
    return written{taken, {}};
  };
  return write_all(bytes, put, [] { Sleep(1); });
}

#else

using stream = int;
constexpr stream standard_output = STDOUT_FILENO;
constexpr stream standard_error = STDERR_FILENO;

// Two signals a write can raise end the process by default: SIGPIPE, for a
// pipe with no reader, and SIGXFSZ, for a file grown to the process's
// file-size limit. Ignored from start-up, such a write fails instead, with
// EPIPE or EFBIG (past a partial write of what still fits).
[[maybe_unused]] const bool write_signals_ignored =
    std::signal(SIGPIPE, SIG_IGN) != SIG_ERR && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;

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
std::error_code write_to(stream fd, std::string_view bytes) CHANNELS_REQUIRES(line_lock) {
  const auto put = [fd](std::string_view rest) {
    const ssize_t taken = ::write(fd, rest.data(), rest.size());
    if (taken < 0) {
      return written{0, {errno, std::generic_category()}};
    }
    return written{static_cast<std::size_t>(taken), {}};
  };
  return write_all(bytes, put, [fd] { wait_writable(fd); });
}

#endif

// A call that begins after the end returns before it would wait for the
// lock, which a line stuck past the end's bound may hold for good. One that
// began before the end writes its line whole, even if it still waits for the
// lock when the end comes: the end waits for it.
std::error_code write_line(stream to, std::string_view bytes) CHANNELS_EXCLUDES(line_lock) {
  if (!lines.enter()) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  line_lock.lock();
  const std::error_code error = write_to(to, bytes);
  line_lock.unlock();
  lines.leave();
  return error;
}

// Runs when main returns. No line begins after this; every call that began
// before it is finished before the process goes, unless some are still
// unfinished after a second (a reader has stopped reading).
void finish_lines() {
  lines.announce();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!lines.idle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[maybe_unused]] const bool finishes_lines = std::atexit(finish_lines) == 0;

}  // namespace

std::error_code write_stdout(std::string_view bytes) { return write_line(standard_output, bytes); }
std::error_code write_stderr(std::string_view bytes) { return write_line(standard_error, bytes); }

}  // namespace runtime
