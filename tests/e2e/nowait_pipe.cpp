// Runs a program with its standard output a full anonymous pipe in
// PIPE_NOWAIT mode, Windows' non-blocking pipe, where a write to a full pipe
// is accepted with zero bytes written. Waits 300 ms, so that the program's
// first lines meet the full pipe, then drains it slowly, 64 bytes every 2 ms.
// Writes what the program wrote (the pipe's bytes after the filler) to its own
// standard output and exits with the program's status; exits 100 if the
// filler came back changed, 101 if the pipe or the program cannot be made.
//
// Usage: nowait_pipe PROGRAM
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cstddef>
#include <string>

namespace {

constexpr DWORD pipe_size = 4096;
constexpr int cannot_start = 101;
constexpr int filler_changed = 100;

// Writes all of `bytes` to standard output.
void relay(const char* bytes, DWORD size) {
  HANDLE const out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    if (WriteFile(out, bytes, size, &written, nullptr) == FALSE) {
      return;
    }
    bytes += written;
    size -= written;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return cannot_start;
  }
  SECURITY_ATTRIBUTES inherit{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (CreatePipe(&reader, &writer, &inherit, pipe_size) == FALSE) {
    return cannot_start;
  }
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (SetNamedPipeHandleState(writer, &mode, nullptr, nullptr) == FALSE) {
    return cannot_start;
  }

  // Fill the pipe until it takes no more.
  const std::string block(pipe_size, '#');
  std::size_t filler = 0;
  for (;;) {
    DWORD written = 0;
    if (WriteFile(writer, block.data(), pipe_size, &written, nullptr) == FALSE || written == 0) {
      break;
    }
    filler += written;
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writer;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  std::string command = std::string("\"") + argv[1] + "\"";
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &child) == FALSE) {
    return cannot_start;
  }
  CloseHandle(writer);

  Sleep(300);
  bool filler_intact = true;
  std::array<char, 64> chunk{};
  DWORD got = 0;
  while (ReadFile(reader, chunk.data(), chunk.size(), &got, nullptr) != FALSE && got > 0) {
    DWORD skip = 0;
    for (; skip < got && filler > 0; ++skip, --filler) {
      filler_intact = filler_intact && chunk.at(skip) == '#';
    }
    relay(chunk.data() + skip, got - skip);
    Sleep(2);
  }

  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  return filler_intact ? static_cast<int>(status) : filler_changed;
}
