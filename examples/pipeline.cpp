// Three stages over two channels, ended by close: a producer sends the
// numbers 1 to 5 and closes `numbers`; a worker squares each number it
// receives and sends the square on, and once `numbers` is closed, closes
// `squares`; main prints each square as it comes. To show select, main
// also watches a `stop` channel, on which nobody here sends, and gives up on
// a square that has not come within ten seconds.
#include <channels/channel.h>
#include <channels/select.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  channels::channel<int> numbers;
  channels::channel<int> squares;
  channels::channel<int> stop;

  std::thread producer([&numbers] {
    for (int n = 1; n <= 5; ++n) {
      (void)numbers.send(n);  // passes: nothing closes `numbers` but this thread
    }
    numbers.close();
  });

  std::thread worker([&numbers, &squares] {
    for (int n : numbers) {  // receives until `numbers` is closed
      (void)squares.send(n * n);
    }
    squares.close();
  });

  int sum = 0;
  for (;;) {
    auto square = squares.receiving();
    auto stopped = stop.receiving();
    const channels::selected s = channels::select_for(std::chrono::seconds{10}, square, stopped);
    if (s.index != 0 || s.state != channels::status::ok) {
      // `squares` was closed (the end), or a stop came, or nothing did.
      break;
    }
    std::printf("%d\n", *square);
    sum += *square;
  }
  producer.join();
  worker.join();
  std::printf("sum of squares: %d\n", sum);
  return sum == 55 ? 0 : 1;
}
