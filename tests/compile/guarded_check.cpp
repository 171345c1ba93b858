// Built once per CHECK value, by Clang with -Wthread-safety. Check 0 must
// compile; every other check touches data guarded by a lock without holding
// it and must be rejected.
#include <channels/mutex.h>
#include <channels/thread_safety.h>

namespace {

struct account {
  channels::detail::mutex lock;
  int balance CHANNELS_GUARDED_BY(lock) = 0;
};

}  // namespace

int main() {
  account a;
#if CHECK == 0
  a.lock.lock();
  a.balance += 1;
  a.lock.unlock();
#elif CHECK == 1
  a.balance += 1;  // never locked
#elif CHECK == 2
  a.lock.lock();
  a.lock.unlock();
  a.balance += 1;  // after the lock is released
#endif
}
