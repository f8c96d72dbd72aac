// Drives an in-process relay server with hostile clients: the input is cut
// at every "|||" into the byte streams of up to four connections, which all
// send at once and then end their sending side. The server must answer or
// close each of them without crashing, and let every connection go once the
// clients are gone and its time limits have passed (a hang is a timeout).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/relay/device_signing_key.h"
#include "qerno/relay_server/server.h"
#include "qerno/runtime/clock.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kSeparator = "|||";
constexpr std::size_t kMaxConnections = 4;
// Enough to take in every answer the server can give to one input.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

asio::awaitable<void> client(tcp::endpoint server, std::string_view bytes, int& done) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (!connect_error) {
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 4096> answer{};
    std::size_t total = 0;
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(answer),
                                                        asio::as_tuple(asio::use_awaitable));
      total += n;
      if (error || total > kMaxAnswerBytes) {
        break;
      }
    }
  }
  ++done;
}

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < kMaxConnections) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) {
      break;
    }
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qerno::relay::DeviceSigningKey service = qerno::relay::DeviceSigningKey::generate();
  asio::io_context ctx;
  qerno::runtime::ManualClock clock;
  qerno::relay_server::ServerConfig config;
  config.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.account_key = service.public_key();
  config.unix_time = [] { return std::uint64_t{1700000000}; };
  qerno::relay_server::RelayServer server(ctx.get_executor(), config, clock);
  const auto endpoint = server.listen();
  if (!endpoint) {
    return 0;
  }
  asio::co_spawn(ctx, server.run(), asio::detached);

  const auto parts = split(std::string_view(reinterpret_cast<const char*>(data), size));
  int done = 0;
  for (std::string_view part : parts) {
    asio::co_spawn(ctx, client(*endpoint, part, done), asio::detached);
  }
  // Let the clients finish; the server's time limits are moved past by hand
  // now and then in case a stream left something waiting (a ticket, half a
  // request). A connection the server never lets go shows as a timeout.
  auto next_advance = std::chrono::steady_clock::now();
  while (done < static_cast<int>(parts.size())) {
    ctx.run_one_for(std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() >= next_advance) {
      clock.advance(std::chrono::seconds(60));
      next_advance = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
  }
  server.stop();
  ctx.run_for(std::chrono::milliseconds(50));
  return 0;
}
