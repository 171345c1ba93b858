// The library's tests run in a process like a user's: linking the library
// changes nothing of the process (the program's runtime, which ignores the
// signals a write raises and registers an exit hook, is not linked here).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#endif

namespace {

#ifndef _WIN32
// A write to a pipe with no reader raises SIGPIPE, which ends a user's
// process unless it chose otherwise; a library that ignored it for them
// would turn that end into an error code their code may not check.
TEST(Process, LeavesTheSignalsOfAWriteAsTheyWere) {
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction action {};
    ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal << " is not at its default action";
  }
}
#endif

}  // namespace
