// Built once per CHECK value. Check 0 must compile; every other check names a
// channel of a type it cannot carry and must be rejected by the constraint,
// whose name the compiler's message carries, rather than deep inside the
// channel.
#include <channels/channel.h>

#include <memory>
#include <string>

namespace {

// Moving it may throw, so a hand-off under the channel's lock could fail.
struct throwing_move {
  throwing_move() = default;
  throwing_move(throwing_move&&) noexcept(false) {}
};

}  // namespace

int main() {
#if CHECK == 0
  channels::channel<std::unique_ptr<std::string>> ch;  // move-only is fine
#elif CHECK == 1
  channels::channel<std::string&> ch;
#elif CHECK == 2
  channels::channel<int[4]> ch;
#elif CHECK == 3
  channels::channel<throwing_move> ch;
#endif
  (void)ch;
}
