// Writing whole lines to the process's standard output and standard error.
//
// Linking this layer changes the whole process, from start-up, before main:
// SIGPIPE and SIGXFSZ are ignored (so a write that would raise one fails
// instead, with EPIPE or EFBIG), and an exit handler is registered that, as
// the process exits, waits up to a second for lines still being written (see
// the end, below). The channel library does neither.
#pragma once

#include <string_view>
#include <system_error>

namespace runtime {

// Writes all of `bytes` to standard output with no buffering and no
// translation of line ends, in one write where the system accepts it whole.
// Interrupted and partial writes are resumed, and an output that is full
// (a non-blocking pipe whose reader lags) is waited for until it takes more.
// No other call of write_stdout or write_stderr puts bytes between these.
// Returns the error that stopped the write, or an empty error_code once every
// byte is written. A write that fails (a pipe whose reader has gone, a file
// at the process's size limit) is reported by the error; it never ends or
// stops the process.
//
// The end comes when the process exits (main returns, or std::exit is
// called). Every call that began before the end, one still waiting for
// another call's line to finish included, writes its line whole before the
// process ends, unless the calls are still unfinished a second after the end
// came (a reader has stopped reading); the process then ends regardless. A
// call that begins after the end (from another thread, or from a destructor
// or handler that runs at exit after it) writes nothing and returns
// operation_canceled at once. The end is an exit handler registered while
// globals are constructed, so it runs after the destructors of objects
// constructed later than that (a function's static built on its first call,
// for one); their calls are ordinary calls.
std::error_code write_stdout(std::string_view bytes);

// The same as write_stdout, to standard error.
std::error_code write_stderr(std::string_view bytes);

}  // namespace runtime
