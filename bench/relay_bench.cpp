// BM_RelayPipe: a stream of 1080p-keyframe-sized frames from a viewer's pipe
// to a host's pipe through qerno-relay on loopback, beside BM_DirectPipe, the
// same stream over one direct loopback connection. The goal is that the relay
// keeps at least 0.8 of the direct throughput.
//
// A keyframe of incompressible 1080p content is the largest record a session
// sends: 1920 x 1080 RGBA pixels.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/relay/client.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/relay_testing/relay_process.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kKeyframeBytes = 1920 * 1080 * 4;
constexpr std::size_t kPrefixBytes = 4;

struct PipeEnds {
  tcp::socket sender;
  tcp::socket receiver;
};

std::vector<std::uint8_t> keyframe_frame() {
  std::vector<std::uint8_t> frame(kPrefixBytes + kKeyframeBytes);
  const auto n = static_cast<std::uint32_t>(kKeyframeBytes);
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  for (std::size_t i = kPrefixBytes; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i * 2654435761U >> 13);
  }
  return frame;
}

// Sends `count` frames on one thread while the benchmark loop reads them,
// length prefix first, on its own.
void stream_frames(benchmark::State& state, PipeEnds& ends) {
  const std::vector<std::uint8_t> frame = keyframe_frame();
  const auto count = static_cast<std::size_t>(state.max_iterations);
  std::thread writer([&] {
    for (std::size_t i = 0; i < count; ++i) {
      boost::system::error_code error;
      asio::write(ends.sender, asio::buffer(frame), error);
      if (error) {
        return;
      }
    }
  });
  std::vector<std::uint8_t> body(kKeyframeBytes);
  std::array<std::uint8_t, kPrefixBytes> prefix{};
  for (auto _ : state) {
    boost::system::error_code error;
    asio::read(ends.receiver, asio::buffer(prefix), error);
    asio::read(ends.receiver, asio::buffer(body), error);
    if (error) {
      state.SkipWithError("pipe broke");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKeyframeBytes));
}

void BM_DirectPipe(benchmark::State& state) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket sender(ctx);
  sender.connect(acceptor.local_endpoint());
  sender.set_option(tcp::no_delay(true));
  tcp::socket receiver = acceptor.accept();
  receiver.set_option(tcp::no_delay(true));
  PipeEnds ends{std::move(sender), std::move(receiver)};
  stream_frames(state, ends);
}
BENCHMARK(BM_DirectPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QERNO_RELAY_BINARY

// Registers a host, reaches it as a viewer and accepts: the two pipe ends.
std::optional<PipeEnds> pair_through(asio::io_context& ctx, const std::string& address) {
  std::optional<PipeEnds> ends;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        const auto key = qerno::relay::DeviceSigningKey::generate();
        auto host = co_await qerno::relay::register_legacy(address, key);
        if (!host) {
          co_return;
        }
        auto viewer = co_await qerno::relay::connect_relay(address);
        if (!viewer) {
          co_return;
        }
        std::optional<qerno::relay::RelayResult<qerno::proto::Ticket>> reached;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              reached.emplace(co_await qerno::relay::reach_host(*viewer, host->host_id));
            },
            asio::detached);
        auto incoming = co_await qerno::relay::receive_from_relay(host->connection);
        if (!incoming || !std::holds_alternative<qerno::proto::from_relay::Incoming>(*incoming)) {
          co_return;
        }
        auto accepted = co_await qerno::relay::accept_session(
            address, std::get<qerno::proto::from_relay::Incoming>(*incoming).ticket);
        if (!accepted) {
          co_return;
        }
        while (!reached) {
          co_await asio::post(ctx, asio::use_awaitable);
        }
        if (*reached) {
          ends.emplace(PipeEnds{std::move(*viewer), std::move(*accepted)});
        }
      },
      asio::detached);
  ctx.run();
  return ends;
}

void BM_RelayPipe(benchmark::State& state) {
  qerno::relay_testing::RelayProcess relay({.binary = QERNO_RELAY_BINARY, .quiet = true});
  if (relay.address().empty()) {
    state.SkipWithError("qerno-relay did not start");
    return;
  }
  asio::io_context ctx;
  auto ends = pair_through(ctx, relay.address());
  if (!ends) {
    state.SkipWithError("could not pair through the relay");
    return;
  }
  stream_frames(state, *ends);
}
BENCHMARK(BM_RelayPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace
