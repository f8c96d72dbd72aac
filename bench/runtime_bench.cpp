// Runtime queue throughput: a producer and a consumer task passing items
// through a queue of 64 on one thread. Reference: Asio's own
// experimental::channel doing the same (which lacks the end-of-queue and
// closing semantics the runtime's queue adds).
#include "qerno/runtime/queue.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
constexpr std::size_t kCapacity = 64;
constexpr int kItems = 10000;

void BM_RuntimeBoundedQueue(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    auto [tx, rx] = qerno::runtime::BoundedQueue<int>::create(kCapacity);
    long sum = 0;
    asio::co_spawn(
        ctx,
        [](qerno::runtime::QueueSender<int> out) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            (void)co_await out.send(i);
          }
        }(std::move(tx)),
        asio::detached);
    asio::co_spawn(
        ctx,
        [](qerno::runtime::QueueReceiver<int> in, long& total) -> asio::awaitable<void> {
          while (auto v = co_await in.receive()) {
            total += *v;
          }
        }(std::move(rx), sum),
        asio::detached);
    ctx.run();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RuntimeBoundedQueue);

void BM_ReferenceAsioChannel(benchmark::State& state) {
  using Channel = asio::experimental::channel<void(boost::system::error_code, int)>;
  for (auto _ : state) {
    asio::io_context ctx;
    Channel ch(ctx, kCapacity);
    long sum = 0;
    asio::co_spawn(
        ctx,
        [](Channel& c) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            co_await c.async_send(boost::system::error_code{}, i, asio::use_awaitable);
          }
          c.close();
        }(ch),
        asio::detached);
    asio::co_spawn(
        ctx,
        [](Channel& c, long& total) -> asio::awaitable<void> {
          for (;;) {
            auto [ec, v] = co_await c.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) {
              break;
            }
            total += v;
          }
        }(ch, sum),
        asio::detached);
    ctx.run();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ReferenceAsioChannel);

}  // namespace
