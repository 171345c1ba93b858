// Writing every byte of a line through a system call that may take only part
// of what it is given.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace runtime {

// What one write call did: took the first `taken` bytes, or failed with
// `error` (and took none).
struct written {
  std::size_t taken = 0;
  std::error_code error;
};

// Writes all of `bytes`, in order and each once, through `put`, which writes
// some first part of the bytes it is given and says how much (written).
// Taking none, or failing because the output would block, means the output
// is full: `wait_writable()` is called, and the rest is tried again after it.
// A call interrupted before it wrote anything is tried again at once. Returns
// the first other error, with what `put` took before it written and nothing
// after, or an empty error_code once every byte is written.
template <class Put, class WaitWritable>
std::error_code write_all(std::string_view bytes, Put put, WaitWritable wait_writable) {
  while (!bytes.empty()) {
    const written done = put(bytes);
    if (done.error == std::errc::interrupted) {
      continue;
    }
    if (done.error == std::errc::resource_unavailable_try_again ||
        done.error == std::errc::operation_would_block || (!done.error && done.taken == 0)) {
      wait_writable();
      continue;
    }
    if (done.error) {
      return done.error;
    }
    bytes.remove_prefix(done.taken);
  }
  return {};
}

}  // namespace runtime
