#include "runtime/output.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "unit/watchdog.h"

namespace {

using namespace std::chrono_literals;

// The death tests' children are forked without a new exec (GoogleTest's
// "fast" style), which an emulator such as qemu-user can follow; no test
// thread is running then, as death tests run first.

// Makes standard output a pipe that is full, so a write to it blocks until
// the pipe is drained through `drain_fd`, the read end, which is left open;
// unless drained, for ever. What the C library holds for standard output is
// flushed first, or its flush at exit would block too.
#ifdef _WIN32
HANDLE drain_fd = nullptr;

void stdout_to_a_full_pipe() {
  ASSERT_EQ(std::fflush(stdout), 0);
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_NE(CreatePipe(&reader, &writer, nullptr, 4096), FALSE);
  drain_fd = reader;
  // Filled in PIPE_NOWAIT mode, where a full pipe takes zero bytes, then set
  // to wait again.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_NE(SetNamedPipeHandleState(writer, &mode, nullptr, nullptr), FALSE);
  const std::string block(4096, '#');
  DWORD written = 0;
  while (WriteFile(writer, block.data(), 4096, &written, nullptr) != FALSE && written > 0) {
  }
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  ASSERT_NE(SetNamedPipeHandleState(writer, &mode, nullptr, nullptr), FALSE);
  ASSERT_NE(SetStdHandle(STD_OUTPUT_HANDLE, writer), FALSE);
}

// Reads from the pipe until `last` has come out of it.
void drain_until(std::string_view last) {
  std::string got;
  std::array<char, 4096> chunk{};
  DWORD read = 0;
  while (got.find(last) == std::string::npos &&
         ReadFile(drain_fd, chunk.data(), 4096, &read, nullptr) != FALSE) {
    got.append(chunk.data(), read);
  }
}
#else
int drain_fd = -1;

void stdout_to_a_full_pipe() {
  ASSERT_EQ(std::fflush(stdout), 0);
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe(ends.data()), 0);
  drain_fd = ends[0];
  ASSERT_GE(dup2(ends[1], STDOUT_FILENO), 0);
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  ASSERT_EQ(fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, '#');
  while (write(STDOUT_FILENO, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(fcntl(STDOUT_FILENO, F_SETFL, flags), 0);
}

// Reads from the pipe until `last` has come out of it.
void drain_until(std::string_view last) {
  std::string got;
  std::array<char, 4096> chunk{};
  ssize_t read = 0;
  while (got.find(last) == std::string::npos && (read = ::read(drain_fd, chunk.data(), chunk.size())) > 0) {
    got.append(chunk.data(), static_cast<std::size_t>(read));
  }
}
#endif

// A line that can never finish holds the process end for its bound of a
// second, and no longer.
TEST(OutputDeathTest, EndWaitsBoundedForALineThatCannotFinish) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        const testing_support::watchdog dog("the end, behind a line that cannot finish");
        stdout_to_a_full_pipe();
        std::thread([] { (void)runtime::write_stdout("a line that cannot finish\r\n"); }).detach();
        std::this_thread::sleep_for(100ms);  // long enough for the line to begin
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): ending mid-line is what is tested
      },
      testing::ExitedWithCode(0), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s) << "the end did not wait for the line in progress";
  EXPECT_LT(took, 10s) << "the end waited past its bound";
}

// Writes `what` and how the call made after the end came out to standard
// error through the C library, as the output layer's own writing is over by then.
void report(std::string_view what, std::error_code error) {
  const char* const how = !error ? "written" : error == std::errc::operation_canceled ? "canceled" : "failed";
  const std::string line = std::string(what) + ": " + how + "\n";
  (void)std::fputs(line.c_str(), stderr);
  (void)std::fflush(stderr);
}

// Set in a death test's child only: at exit, print after the end, once from
// a destructor and once from a thread it starts.
bool print_after_the_end = false;

// Set in a death test's child only: a call that began waiting for the lock
// before the end, behind a line held up by a full output, and what it
// returned; and the thread that drains the output once the end has come. The
// threads are pointers, as a std::thread global would be destroyed, still
// joinable, before `bye` below could join it.
std::thread* waiting_call = nullptr;
std::thread* draining = nullptr;
std::error_code waited;
constexpr std::string_view stuck_line = "a line that cannot finish\r\n";
constexpr std::string_view held_line = "a line held up by a full output\r\n";
constexpr std::string_view waiting_line = "a line that waited for the lock\r\n";

// A global whose destructor prints after the end, or lets a call that waited
// across the end go on. Exit runs destructors and exit handlers in the
// reverse order of construction and registration, so `bye` is constructed
// first of all globals, before the output layer registers its end:
// link order alone does not say, as MinGW runs the files' constructors in
// the opposite order to ELF targets.
struct farewell {
  farewell() = default;
  farewell(const farewell&) = delete;
  farewell& operator=(const farewell&) = delete;
  ~farewell() {
    if (print_after_the_end) {
      report("destructor", runtime::write_stdout("farewell\r\n"));
      std::thread([] { report("thread", runtime::write_stdout("farewell\r\n")); }).join();
    }
    if (waiting_call != nullptr) {
      waiting_call->join();
      delete waiting_call;
      report("waited", waited);
      if (!waited) {  // written: the drain sees it and stops
        draining->join();
        delete draining;
      }
    }
  }
};
[[gnu::init_priority(101)]] const farewell bye;

// A call made after the end returns at once, canceled, whether the lock is
// free or held for good by a line that cannot finish. A call that waited for
// the lock would hang the child until its watchdog.
TEST(OutputDeathTest, CallAfterTheEndReturnsAtOnce) {
  for (const bool line_stuck : {false, true}) {
    SCOPED_TRACE(line_stuck ? "the lock held by a line that cannot finish" : "the lock free");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          // The child ends through exit, which leaves the watchdog running
          // through the end, as the end is what may hang.
          const testing_support::watchdog dog("the end, with a call after it");
          if (line_stuck) {
            stdout_to_a_full_pipe();
            std::thread([] { (void)runtime::write_stdout(stuck_line); }).detach();
            std::this_thread::sleep_for(100ms);  // long enough for the line to begin
          }
          print_after_the_end = true;
          std::exit(0);  // NOLINT(concurrency-mt-unsafe): the end is what is tested
        },
        testing::ExitedWithCode(0), "destructor: canceled\nthread: canceled\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// A call that was waiting for the lock when the end came, behind a line held
// up by a full output, writes its line whole once the output drains within
// the end's bound: it had begun before the end. An end that waited only for
// the line holding the lock would cancel it.
TEST(OutputDeathTest, CallWaitingWhenTheEndCameIsWritten) {
  EXPECT_EXIT(
      {
        const testing_support::watchdog dog("the end, with a call waiting for the lock across it");
        stdout_to_a_full_pipe();
        std::thread([] { (void)runtime::write_stdout(held_line); }).detach();
        std::this_thread::sleep_for(50ms);  // long enough for the line to begin
        waiting_call = new std::thread([] { waited = runtime::write_stdout(waiting_line); });
        std::this_thread::sleep_for(50ms);  // long enough for the call to wait for the lock
        draining = new std::thread([] {
          std::this_thread::sleep_for(300ms);  // the end has come meanwhile
          drain_until(waiting_line);
        });
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): the end is what is tested
      },
      testing::ExitedWithCode(0), "waited: written\n");
}

}  // namespace
