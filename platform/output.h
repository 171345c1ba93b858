// Writing whole lines to the process's standard output and standard error.
#pragma once

#include <string_view>
#include <system_error>

namespace platform {

// Writes all of `bytes` to standard output with no buffering and no
// translation of line ends, in one write where the system accepts it whole.
// Interrupted and partial writes are resumed, and an output that is full
// (a non-blocking pipe whose reader lags) is waited for until it takes more.
// No other call of write_stdout or write_stderr puts bytes between these.
// Returns the error that stopped the write, or an empty error_code once every
// byte is written. A write to a pipe whose reader has gone fails with an
// error; it never ends the process.
//
// When main returns, the process ends once a call in progress has written its
// last byte, or after a second if it is still stuck then. A call made after
// main has returned (from another thread, or from a destructor or handler
// that runs at exit) writes nothing and returns operation_canceled at once.
std::error_code write_stdout(std::string_view bytes);

// The same as write_stdout, to standard error.
std::error_code write_stderr(std::string_view bytes);

}  // namespace platform
