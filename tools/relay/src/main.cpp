// qerno-relay: a local relay server for tests and for trying qerno Remote on
// one machine.
//
//   qerno-relay [ADDRESS] [--account-key KEY]
//
// ADDRESS is "ip:port" (default 127.0.0.1:21116; port 0 picks a free port).
// KEY is the account service's Ed25519 public key as 43 base64url characters;
// without it account features are off. Prints the address it listens on as
// its first line of output, then logs events on standard error.
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "qerno/relay/assertion.h"
#include "qerno/relay_server/server.h"
#include "qerno/runtime/clock.h"

namespace {

namespace asio = boost::asio;
using qerno::relay_server::RelayServer;
using qerno::relay_server::ServerConfig;

constexpr std::string_view kUsage =
    "usage: qerno-relay [ADDRESS] [--account-key KEY]\n"
    "  ADDRESS  ip:port to listen on (default 127.0.0.1:21116; port 0 picks one)\n"
    "  KEY      the account service's Ed25519 public key, 43 base64url characters\n";

void log_line(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);
  fmt::print(stderr, "{} {}\n", stamp.data(), line);
}

std::optional<ServerConfig> parse_arguments(int argc, char** argv) {
  ServerConfig config;
  config.endpoint =
      *qerno::relay_server::parse_listen_address(qerno::relay_server::kDefaultListenAddress);
  bool address_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--account-key" && i + 1 < argc) {
      const auto key = qerno::relay::decode_device_key(argv[++i]);
      if (!key) {
        fmt::print(stderr, "qerno-relay: the account key must be 43 base64url characters\n");
        return std::nullopt;
      }
      config.account_key = *key;
    } else if (!arg.starts_with("-") && !address_given) {
      const auto endpoint = qerno::relay_server::parse_listen_address(arg);
      if (!endpoint) {
        fmt::print(stderr, "qerno-relay: not an ip:port address: {}\n", arg);
        return std::nullopt;
      }
      config.endpoint = *endpoint;
      address_given = true;
    } else {
      fmt::print(stderr, "{}", kUsage);
      return std::nullopt;
    }
  }
  config.log = log_line;
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  auto config = parse_arguments(argc, argv);
  if (!config) {
    return 2;
  }
  const bool accounts = config->account_key.has_value();
  asio::io_context ctx(1);
  qerno::runtime::SystemClock clock;
  RelayServer server(ctx.get_executor(), std::move(*config), clock);
  const auto endpoint = server.listen();
  if (!endpoint) {
    fmt::print(stderr, "qerno-relay: cannot listen: {}\n", endpoint.error().message());
    return 1;
  }
  const std::string shown =
      endpoint->address().is_v6()
          ? fmt::format("[{}]:{}", endpoint->address().to_string(), endpoint->port())
          : fmt::format("{}:{}", endpoint->address().to_string(), endpoint->port());
  fmt::print("qerno-relay listening on {}\n", shown);
  std::fflush(stdout);
  log_line(accounts ? "accounts enabled" : "accounts disabled (no --account-key)");

  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) {
      log_line("stopping");
      server.stop();
    }
  });
  asio::co_spawn(ctx, server.run(), [&](std::exception_ptr) { signals.cancel(); });
  ctx.run();
  return 0;
}
