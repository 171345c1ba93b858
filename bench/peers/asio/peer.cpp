// The Boost.Asio peer: its rendezvous channel (experimental::channel of
// capacity 0) between C++20 coroutines (co_spawn, use_awaitable), every
// sender and receiver on one io_context that the calling thread runs, as
// an Asio user pipelines coroutines on one thread.
//
// Usage: peer-asio SENDERS RECEIVERS HANDOFFS
// Prints the nanoseconds per hand-off; exits 1 if the values received do
// not add up to those sent, 2 on a bad command line.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "../handoffs.h"

namespace {

namespace asio = boost::asio;
using channel = asio::experimental::channel<void(boost::system::error_code, std::uint32_t)>;

// Sends 1 to `n` on `ch`.
asio::awaitable<void> send_all(channel& ch, std::uint32_t n) {
  for (std::uint32_t k = 1; k <= n; ++k) {
    co_await ch.async_send(boost::system::error_code(), k, asio::use_awaitable);
  }
}

// Receives `n` values on `ch` and adds them up in `sum`.
asio::awaitable<void> receive_all(channel& ch, std::uint32_t n, std::uint64_t& sum) {
  for (std::uint32_t k = 0; k < n; ++k) {
    sum += co_await ch.async_receive(asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t senders = 0;
  std::uint32_t receivers = 0;
  std::uint32_t handoffs = 0;
  if (argc != 4 || !peers::number(argv[1], senders) || !peers::number(argv[2], receivers) ||
      !peers::number(argv[3], handoffs) || handoffs % senders != 0 || handoffs % receivers != 0) {
    (void)std::fprintf(stderr, "usage: peer-asio SENDERS RECEIVERS HANDOFFS (HANDOFFS a multiple of both)\n");
    return 2;
  }
  asio::io_context context(1);  // one thread runs it: Asio may leave out its locks
  channel ch(context, 0);
  std::vector<std::uint64_t> sums(receivers);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < senders; ++i) {
    asio::co_spawn(context, send_all(ch, handoffs / senders), asio::detached);
  }
  for (std::uint32_t i = 0; i < receivers; ++i) {
    asio::co_spawn(context, receive_all(ch, handoffs / receivers, sums[i]), asio::detached);
  }
  context.run();
  const double ns = peers::per_handoff(std::chrono::steady_clock::now() - start, sums, senders, handoffs);
  if (ns < 0) {
    (void)std::fprintf(stderr, "peer-asio: the values received do not add up to those sent\n");
    return 1;
  }
  (void)std::printf("%.1f\n", ns);
}
