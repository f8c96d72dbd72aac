// The relay server in-process on loopback, driven by the real relay client
// (and by raw bytes where a client would never send them). Time limits run
// on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/proto/names.h"
#include "qerno/relay/assertion.h"
#include "qerno/relay/client.h"
#include "qerno/relay_server/server.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::relay_server::server_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using proto::AccountState;
using proto::RefusalReason;
using relay::DeviceSigningKey;
using relay::RelayError;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;

constexpr std::uint64_t kNow = 1700000000;  // the server's Unix time in these tests

inline std::string error_text(const RelayError& e) {
  return e.message();
}

class RelayServerTest : public ::testing::Test {
 protected:
  ~RelayServerTest() override {
    if (server_) {
      server_->stop();
    }
  }

  void start(Limits limits = {}, bool accounts = true) {
    ServerConfig config;
    config.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    if (accounts) {
      config.account_key = service_.public_key();
    }
    config.limits = limits;
    config.unix_time = [] { return kNow; };
    server_.emplace(ctx_.get_executor(), std::move(config), clock_);
    const auto endpoint = server_->listen();
    ASSERT_TRUE(endpoint.has_value());
    endpoint_ = *endpoint;
    address_ = "127.0.0.1:" + std::to_string(endpoint->port());
    asio::co_spawn(ctx_, server_->run(), asio::detached);
  }

  // Runs the context until `done` holds, waiting for I/O but never for time.
  void run_until(const std::function<bool()>& done) {
    ASSERT_TRUE(runtime_testing::run_until(ctx_, done));
  }

  // Runs one operation to its end (the server goes on).
  template <class T>
  T run(asio::awaitable<T> operation) {
    return runtime_testing::run_until_done(ctx_, std::move(operation));
  }

  // Starts an operation and lets the test go on; `slot` fills when it ends.
  template <class T>
  void spawn(asio::awaitable<T> operation, std::optional<T>& slot) {
    asio::co_spawn(
        ctx_,
        [&slot, op = std::move(operation)]() mutable -> asio::awaitable<void> {
          slot.emplace(co_await std::move(op));
        },
        asio::detached);
  }

  relay::Connection raw_connection() {
    auto connection = run(relay::connect_relay(address_));
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  relay::RelayResult<proto::FromRelay> exchange(relay::Connection& connection,
                                                const proto::ToRelay& message) {
    auto sent = run(relay::send_to_relay(connection, message));
    EXPECT_TRUE(sent.has_value());
    return run(relay::receive_from_relay(connection));
  }

  void write_raw(relay::Connection& connection, std::vector<std::uint8_t> bytes) {
    auto written = run([&]() -> asio::awaitable<bool> {
      auto [error, n] = co_await asio::async_write(connection, asio::buffer(bytes),
                                                   asio::as_tuple(asio::use_awaitable));
      co_return !error;
    }());
    EXPECT_TRUE(written);
  }

  relay::LegacyRegistration register_legacy(const DeviceSigningKey& key) {
    auto registration = run(relay::register_legacy(address_, key));
    EXPECT_TRUE(registration.has_value()) << registration.error().message();
    return std::move(*registration);
  }

  asio::io_context ctx_;
  runtime::ManualClock clock_;
  DeviceSigningKey service_ = DeviceSigningKey::generate();
  std::optional<RelayServer> server_;
  tcp::endpoint endpoint_;
  std::string address_;
};

}  // namespace qerno::relay_server::server_testing
