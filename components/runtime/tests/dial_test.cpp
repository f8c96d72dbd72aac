#include "qerno/runtime/dial.h"

#include "qerno/runtime/clock.h"
#include "qerno/runtime/timeout.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

struct SplitCase {
  std::string address;
  std::string host;  // empty: error expected
  std::string port;
  std::string error;
};

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, Splits) {
  const auto& c = GetParam();
  auto r = split_host_port(c.address);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    ::testing::Values(SplitCase{"relay.example.net:21116", "relay.example.net", "21116", ""},
                      SplitCase{"127.0.0.1:80", "127.0.0.1", "80", ""},
                      SplitCase{"[::1]:443", "::1", "443", ""},
                      SplitCase{"host:65535", "host", "65535", ""},
                      SplitCase{"relay.example.net", "", "", "invalid socket address"},
                      SplitCase{"host:", "", "", "invalid port value"},
                      SplitCase{"host:65536", "", "", "invalid port value"},
                      SplitCase{"host:-1", "", "", "invalid port value"},
                      SplitCase{"host:80x", "", "", "invalid port value"}));

class DialTest : public ::testing::Test {
 protected:
  asio::io_context ctx;

  // Runs one dial to its end (wrapped: co_spawn needs a default-constructible
  // result, which a socket is not).
  std::expected<tcp::socket, DialError> dial_now(std::string address) {
    auto r = runtime_testing::run(
        ctx,
        [](std::string a) -> asio::awaitable<std::optional<std::expected<tcp::socket, DialError>>> {
          co_return co_await dial(a);
        }(std::move(address)));
    return std::move(*r);
  }

  // A port on which nothing listens: bound once, then released.
  unsigned short closed_port() {
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }
};

TEST_F(DialTest, ConnectsWithNoDelay) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  {
    auto s = dial_now("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    tcp::no_delay nd;
    s->get_option(nd);
    EXPECT_TRUE(nd.value());
    EXPECT_EQ(s->remote_endpoint().port(), port);
  }
}

// Addresses are tried in the order given: a refusing one is passed over,
// and the first that accepts wins even when a later one would too.
TEST_F(DialTest, ConnectsToTheFirstAddressThatAccepts) {
  auto loopback = [](unsigned short port) {
    return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  };
  tcp::acceptor first(ctx, loopback(0));
  tcp::acceptor second(ctx, loopback(0));
  auto refusing = loopback(closed_port());
  auto accepting = first.local_endpoint();
  auto r = runtime_testing::run(ctx, [&]() -> asio::awaitable<unsigned short> {
    // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
    std::vector<tcp::endpoint> order{refusing, accepting, second.local_endpoint()};
    auto s = co_await detail::connect_in_order(std::move(order));
    co_return s ? s->remote_endpoint().port() : 0;
  }());
  EXPECT_EQ(r, accepting.port());
}

TEST_F(DialTest, EveryAddressRefusingGivesTheLastError) {
  auto refusing = tcp::endpoint(asio::ip::address_v4::loopback(), closed_port());
  auto r = runtime_testing::run(ctx, [&]() -> asio::awaitable<std::optional<DialError>> {
    std::vector<tcp::endpoint> order{refusing, refusing};
    auto s = co_await detail::connect_in_order(std::move(order));
    co_return s ? std::nullopt : std::optional<DialError>(s.error());
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, asio::error::connection_refused);
}

// The awaitable runs only when awaited, perhaps after the caller's text is
// gone. (Long enough to live on the heap, where a late read is caught.)
TEST_F(DialTest, AddressTextNeedNotOutliveTheDial) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  auto op = [&] {
    std::string text = "127.0.0.1:0000000000" + std::to_string(port);
    return dial(text);
  }();
  auto r = runtime_testing::run(ctx, [](auto pending) -> asio::awaitable<bool> {
    auto s = co_await std::move(pending);
    co_return s.has_value();
  }(std::move(op)));
  EXPECT_TRUE(r);
}

TEST_F(DialTest, ResolvesANameAndConnects) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  {
    auto s = dial_now("localhost:" + std::to_string(port));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(s->remote_endpoint().address().is_v4());
  }
}

TEST_F(DialTest, RefusedConnectionGivesTheSystemText) {
  auto port = closed_port();
  {
    auto s = dial_now("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, asio::error::connection_refused);
    EXPECT_EQ(s.error().message(), "Connection refused");
  }
}

TEST_F(DialTest, AddressWithoutPortFailsBeforeResolving) {
  {
    auto s = dial_now("localhost");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "invalid socket address");
  }
}

// A limit that has passed ends the dial at once, while the lookup is still
// out; the late lookup is dropped.
TEST_F(DialTest, TimeLimitCutsTheDialShort) {
  ManualClock clock;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  {
    auto r = runtime_testing::run(ctx, [&]() -> asio::awaitable<bool> {
      auto d = co_await with_timeout(clock, 0s, dial("localhost:" + std::to_string(port)));
      co_return d.has_value();
    }());
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace qerno::runtime
