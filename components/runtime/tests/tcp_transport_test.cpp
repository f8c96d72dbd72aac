#include "qerno/runtime/transport.h"

#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qerno::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace runtime_testing;

class TcpTransportTest : public ::testing::Test {
 protected:
  TcpTransportTest() {
    auto [peer, ours] = tcp_pair(ctx_);
    peer_ = std::move(peer);
    transport_ = make_tcp_transport(std::move(ours));
  }

  asio::io_context ctx_;
  tcp::socket peer_{ctx_};
  std::shared_ptr<Transport> transport_;
};

// A side that closes while the peer still sends must not reset the
// connection: a reset throws away what is still queued for the peer, which
// is how a session's last message ("stopped by host") got lost behind the
// frames before it.
TEST_F(TcpTransportTest, ClosingWithUnreadInputStillDeliversEverythingWritten) {
  // Less than loopback's socket buffers take, so the write completes
  // before the peer reads.
  constexpr std::size_t kWritten = 1024 * 1024;
  std::vector<std::uint8_t> sent(kWritten);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  }
  // The peer's bytes that our side never reads.
  const std::vector<std::uint8_t> unread(64 * 1024, 0x33);
  auto peer_writes = [&]() -> asio::awaitable<bool> {
    auto [error, n] = co_await asio::async_write(peer_, asio::buffer(unread),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return !error;
  };
  ASSERT_TRUE(run_until_done(ctx_, peer_writes()));

  // Our side writes, then closes at once; the peer reads only afterwards, so
  // much of what was written still waits in our side's queue.
  bool written = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto [error, n] = co_await asio::async_write(*transport_, asio::buffer(sent),
                                                     asio::as_tuple(asio::use_awaitable));
        written = !error && n == sent.size();
        transport_->close();
      },
      asio::detached);
  run_until(ctx_, [&] { return written; });
  ASSERT_TRUE(written);
  auto peer_reads_all = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      auto [error, n] =
          co_await peer_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (error) {
        EXPECT_EQ(error, asio::error::eof) << error.message();
        co_return got;
      }
    }
  };
  const auto got = run_until_done(ctx_, peer_reads_all());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// Close still ends a read in progress at once, as callers rely on to stop
// their reader.
TEST_F(TcpTransportTest, CloseEndsAReadInProgress) {
  std::optional<boost::system::error_code> ended;
  std::array<std::uint8_t, 16> buffer{};
  transport_->async_read_some(asio::buffer(buffer),
                              [&](boost::system::error_code error, std::size_t) { ended = error; });
  settle(ctx_);
  EXPECT_FALSE(ended.has_value());
  transport_->close();
  run_until(ctx_, [&] { return ended.has_value(); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
  // And what is started after the close fails at once.
  std::optional<boost::system::error_code> later;
  transport_->async_read_some(asio::buffer(buffer),
                              [&](boost::system::error_code error, std::size_t) { later = error; });
  settle(ctx_);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(*later);
}

}  // namespace
}  // namespace qerno::runtime
