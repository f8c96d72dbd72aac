// The relay server in-process on loopback, driven by the real relay client
// (and by raw bytes where a client would never send them). Time limits run
// on a manual clock.
#include "qerno/relay_server/server.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/proto/names.h"
#include "qerno/relay/assertion.h"
#include "qerno/relay/client.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::relay_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using proto::AccountState;
using proto::RefusalReason;
using relay::DeviceSigningKey;
using relay::RelayError;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;

// The server reads this value through config.unix_time. It does not move when clock_ is advanced,
// so the expiry of an assertion and the relay's time limits are tested independently.
constexpr std::uint64_t kNow = 1700000000;  // the server's Unix time in these tests
constexpr const char* kSub = "0123abcd-4567-89ef-0123-456789abcdef";

// URL-safe base64 without padding. The length from sodium counts a closing NUL, which the last
// resize drops: one input byte needs 3 characters, of which 2 remain. Empty input needs 1 and
// gives an empty string.
std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// A view, not a copy: the text must outlive the returned span. make_assertion passes named strings
// that live until it returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An assertion as the account service would issue it.
std::string make_assertion(const DeviceSigningKey& service, const proto::DevicePublicKey& device,
                           std::uint64_t exp = kNow + 3600, std::string sub = kSub) {
  // The values are pasted in without escaping, so sub must not hold quotes or backslashes. With
  // the defaults iat is 1699999940 and exp is 1700003600, one minute before and one hour after the
  // server's time.
  const std::string json = R"({"v":1,"aud":"qernoremote","sub":")" + sub +
                           R"(","name":"Ada","dk":")" + relay::encode_device_key(device) +
                           R"(","iat":)" + std::to_string(kNow - 60) + R"(,"exp":)" +
                           std::to_string(exp) + "}";
  const std::string payload = b64(bytes_of(json));
  // The signature covers the encoded payload text, not the JSON behind it, so the payload must go
  // out exactly as signed. A dot separates it from the signature, which uses the same encoding.
  const relay::Signature sig = service.sign(bytes_of(payload));
  return payload + "." + b64(sig);
}

std::string error_text(const RelayError& e) {
  return e.message();
}

// Holds one relay server and the single context that the server and the client operations share.
// No coroutine moves on unless a test runs that context, and the relay's time passes only when a
// test advances clock_, which makes it possible to check the moment just before a limit.
class RelayServerTest : public ::testing::Test {
 protected:
  ~RelayServerTest() override {
    if (server_) {
      server_->stop();
    }
  }

  // Must come before anything that uses address_ or endpoint_. A test may call it again after
  // resetting server_: the service key stays the same, while the server, its port and address_ are
  // new. With accounts off, the config carries no service key.
  void start(Limits limits = {}, bool accounts = true) {
    ServerConfig config;
    // Port 0 lets the system choose a free port; the real one is known only after listen(), which
    // is why address_ is built from its result.
    config.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    if (accounts) {
      config.account_key = service_.public_key();
    }
    config.limits = limits;
    config.unix_time = [] { return kNow; };
    server_.emplace(ctx_.get_executor(), std::move(config), clock_);
    // Listening comes before run() is spawned, so a client can connect as soon as start() returns,
    // even if run() has not had its first turn.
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
    // co_spawn keeps the lambda, and with it the moved operation, alive until the coroutine ends.
    // slot is held by reference, so the caller's optional must stay alive for as long as the
    // context may still run the operation.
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

  // Sends one message and waits for one reply. Sending is expected to work even when the relay
  // will refuse; the refusal comes back as the error of the received result, which callers
  // examine.
  relay::RelayResult<proto::FromRelay> exchange(relay::Connection& connection,
                                                const proto::ToRelay& message) {
    auto sent = run(relay::send_to_relay(connection, message));
    EXPECT_TRUE(sent.has_value());
    return run(relay::receive_from_relay(connection));
  }

  // Skips the client's framing, so the caller supplies every byte, any length prefix included. The
  // coroutine refers to the lambda's captures and to bytes, and both live until run returns.
  void write_raw(relay::Connection& connection, std::vector<std::uint8_t> bytes) {
    auto written = run([&]() -> asio::awaitable<bool> {
      auto [error, n] = co_await asio::async_write(connection, asio::buffer(bytes),
                                                   asio::as_tuple(asio::use_awaitable));
      co_return !error;
    }());
    EXPECT_TRUE(written);
  }

  // The returned object owns the host's connection. Keep it to keep the host online:
  // register_legacy(key).host_id drops the connection at the end of the statement.
  relay::LegacyRegistration register_legacy(const DeviceSigningKey& key) {
    auto registration = run(relay::register_legacy(address_, key));
    EXPECT_TRUE(registration.has_value()) << registration.error().message();
    return std::move(*registration);
  }

  // Declared first and so destroyed last: the server is given this context's executor, and clock_
  // likewise outlives server_.
  asio::io_context ctx_;
  runtime::ManualClock clock_;
  DeviceSigningKey service_ = DeviceSigningKey::generate();
  std::optional<RelayServer> server_;
  tcp::endpoint endpoint_;
  std::string address_;
};

// An error ends the read early and leaves fewer than n bytes in the result, so callers notice a
// cut stream by comparing the content. The socket must stay in place while the read waits.
asio::awaitable<std::vector<std::uint8_t>> read_exactly(tcp::socket& socket, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto [error, read] =
      co_await asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(read);
  co_return out;
}

// text is taken by value so that it sits in the coroutine's frame while the write is pending; a
// caller may pass a temporary. True means that the whole text went into the socket, not that the
// peer has read it.
asio::awaitable<bool> write_text(tcp::socket& socket, std::string text) {
  auto [error, n] =
      co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// True when the peer ended its sending side (read gives end of stream).
asio::awaitable<bool> at_end(tcp::socket& socket) {
  // Waiting data makes the result false and loses a byte, so pending input has to be read first. A
  // reset also gives false, which makes this a check for an orderly end.
  std::array<std::uint8_t, 1> byte{};
  auto [error, n] =
      co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
  co_return error == asio::error::eof;
}

TEST_F(RelayServerTest, HostAndViewerPairAndPipeBothWaysWithHalfClose) {
  start();
  const DeviceSigningKey host_key = DeviceSigningKey::generate();
  auto registration = register_legacy(host_key);
  EXPECT_GE(registration.host_id, proto::kMinHostId);
  EXPECT_LE(registration.host_id, proto::kMaxHostId);

  // The viewer is spawned, not run, because reach_host does not finish until the host claims the
  // ticket; running it to its end here would never get to the lines that do so.
  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, registration.host_id), reached);
  auto incoming = run(relay::receive_from_relay(registration.connection));
  ASSERT_TRUE(incoming) << incoming.error().message();
  ASSERT_TRUE(std::holds_alternative<fr::Incoming>(*incoming));
  const proto::Ticket ticket = std::get<fr::Incoming>(*incoming).ticket;
  EXPECT_FALSE(reached.has_value());  // the viewer waits for the host

  auto host_pipe = run(relay::accept_session(address_, ticket));
  ASSERT_TRUE(host_pipe) << host_pipe.error().message();
  run_until([&] { return reached.has_value(); });
  ASSERT_TRUE(*reached) << (*reached).error().message();
  EXPECT_EQ((*reached)->ticket, ticket);
  tcp::socket& viewer = (*reached)->connection;
  tcp::socket& host = *host_pipe;

  ASSERT_TRUE(run(write_text(viewer, "hello host")));
  const auto at_host = run(read_exactly(host, 10));
  EXPECT_EQ(std::string(at_host.begin(), at_host.end()), "hello host");
  ASSERT_TRUE(run(write_text(host, "hello viewer")));
  const auto at_viewer = run(read_exactly(viewer, 12));
  EXPECT_EQ(std::string(at_viewer.begin(), at_viewer.end()), "hello viewer");

  // The viewer stops sending; the host sees the end and may still answer.
  viewer.shutdown(tcp::socket::shutdown_send);
  // Only the viewer's direction has ended. A relay that closed both directions at the first end
  // would lose the bye that follows.
  EXPECT_TRUE(run(at_end(host)));
  ASSERT_TRUE(run(write_text(host, "bye")));
  const auto last = run(read_exactly(viewer, 3));
  EXPECT_EQ(std::string(last.begin(), last.end()), "bye");
  host.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(run(at_end(viewer)));

  // The registration stays usable for the next viewer.
  auto pong = exchange(registration.connection, tr::Ping{});
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_TRUE(std::holds_alternative<fr::Pong>(*pong));
}

// Pairs a fresh host and viewer; returns (viewer end, host end).
asio::awaitable<std::optional<std::pair<tcp::socket, tcp::socket>>> pair_up(std::string address) {
  // The registration is a local of this coroutine, so its connection closes on return and the
  // relay is left with the two connections of the session. Tests that count connections after
  // pairing rely on that.
  const auto key = DeviceSigningKey::generate();
  auto host = co_await relay::register_legacy(address, key);
  if (!host) {
    co_return std::nullopt;
  }
  using namespace asio::experimental::awaitable_operators;
  auto viewer_side = relay::reach_host(address, host->host_id);
  auto host_side = [&]() -> asio::awaitable<relay::RelayResult<tcp::socket>> {
    auto incoming = co_await relay::receive_from_relay(host->connection);
    if (!incoming || !std::holds_alternative<fr::Incoming>(*incoming)) {
      co_return std::unexpected(RelayError::unexpected_answer());
    }
    co_return co_await relay::accept_session(address, std::get<fr::Incoming>(*incoming).ticket);
  };
  // The two sides must run at the same time: the viewer waits for the host, and the host first
  // hears of the viewer through Incoming. A failure inside a result is a value, not an exception,
  // so && still waits for both, and the results are checked afterwards.
  auto [viewer, accepted] = co_await (std::move(viewer_side) && host_side());
  if (!viewer || !accepted) {
    co_return std::nullopt;
  }
  co_return std::pair{std::move(viewer->connection), std::move(*accepted)};
}

TEST_F(RelayServerTest, LargeStreamsPassIntactBothWaysAtOnce) {
  start();
  auto ends = run(pair_up(address_));
  ASSERT_TRUE(ends.has_value());
  auto& [viewer, host] = *ends;
  // The extra 7 bytes make the total, 12582919, no multiple of the 64 KiB read buffer, so the
  // streams do not end on a block boundary.
  constexpr std::size_t kBytes = 12 * 1024 * 1024 + 7;
  std::vector<std::uint8_t> up(kBytes);
  std::vector<std::uint8_t> down(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) {
    // The shift term changes the pattern from block to block, so a lost or repeated block shows
    // up: up[0] is 0 but up[2048] is 1, as 2048 * 31 is a multiple of 256. The directions use
    // different factors, so a stream sent back to its own sender would not match.
    up[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    down[i] = static_cast<std::uint8_t>(i * 17 + (i >> 9));
  }
  auto send_then_end = [](tcp::socket& s,
                          const std::vector<std::uint8_t>& data) -> asio::awaitable<bool> {
    auto [error, n] =
        co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    s.shutdown(tcp::socket::shutdown_send);
    co_return !error && n == data.size();
  };
  auto receive_all = [](tcp::socket& s) -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      auto [error, n] =
          co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // The bytes are appended before the error is looked at, so nothing read is lost. Any error
      // ends the loop, an orderly end included; comparing the whole content later tells a full
      // stream from a cut one.
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (error) {
        co_return out;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto [sent_up, sent_down, got_up, got_down] =
      run([&]() -> asio::awaitable<
                    std::tuple<bool, bool, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
        // All four have to run together: a sender can stall when the buffers on the way fill up,
        // and then only the reader at the other end frees it. && gathers the results into one
        // tuple in the order written.
        co_return co_await (send_then_end(viewer, up) && send_then_end(host, down) &&
                            receive_all(host) && receive_all(viewer));
      }());
  EXPECT_TRUE(sent_up);
  EXPECT_TRUE(sent_down);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// A peer that vanishes while the other still sends: the relay's next write to
// it fails with EPIPE, which must end that one session, not the whole process
// (a write into a reset socket raises SIGPIPE unless the relay guards against it).
TEST_F(RelayServerTest, APeerThatVanishesMidStreamEndsOnlyItsSession) {
  start();
  auto ends = run(pair_up(address_));
  ASSERT_TRUE(ends.has_value());
  auto& [viewer, host] = *ends;
  // An orderly close: the relay's side of it sits in CLOSE_WAIT, so once the
  // host's kernel answers the next bytes with a reset, writes fail with EPIPE.
  host.close();
  // What the viewer still sends is dropped rather than left to fill the
  // connection, and the viewer reads an orderly end.
  const std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  auto send_all = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 64; ++i) {
      auto [error, n] = co_await asio::async_write(viewer, asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return false;
      }
    }
    co_return true;
  };
  EXPECT_TRUE(run(send_all()));
  EXPECT_TRUE(run(at_end(viewer)));
  // The relay is still there for the next pair.
  auto next = run(pair_up(address_));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(run(write_text(next->first, "still here")));
  const auto at_host = run(read_exactly(next->second, 10));
  EXPECT_EQ(std::string(at_host.begin(), at_host.end()), "still here");
}

// A peer that closes with input it never read sends a reset after its last
// bytes. The other side must still get those bytes and an orderly end, even
// while it goes on sending: that is how a session's last message ("stopped
// by host") reaches a viewer that is still acknowledging frames.
TEST_F(RelayServerTest, APeerThatResetsStillHandsOnItsLastBytesAndAnOrderlyEnd) {
  start();
  auto ends = run(pair_up(address_));
  ASSERT_TRUE(ends.has_value());
  auto& [viewer, host] = *ends;
  ASSERT_TRUE(run(write_text(viewer, std::string(64 * 1024, 'a'))));
  // Unread input must already be in the host's socket when it closes, or the close would be an
  // orderly one and the case under test would not arise.
  run_until([&] { return host.available() > 0; });
  ASSERT_TRUE(run(write_text(host, "last words")));
  host.close();  // with unread input: a reset follows the bytes
  for (int i = 0; i < 8; ++i) {
    (void)run(write_text(viewer, std::string(16 * 1024, 'b')));
  }
  const auto last = run(read_exactly(viewer, 10));
  EXPECT_EQ(std::string(last.begin(), last.end()), "last words");
  EXPECT_TRUE(run(at_end(viewer)));
}

// A direction that ends leaves the other open, so a session whose host went
// is held until its viewer leaves too, or until the relay stops: neither may
// leave the pair of connections behind, however the host went.
TEST_F(RelayServerTest, ASessionWhoseHostWentEndsWhenTheViewerLeavesOrTheRelayStops) {
  start();
  // Closing leaves no unread input behind, Resetting closes with input still unread, and the third
  // closes first and then has the viewer send 4 MiB to a host that is gone.
  enum class HostGoes { Closing, Resetting, ClosingWhileTheViewerSends };
  constexpr std::array kWays{HostGoes::Closing, HostGoes::Resetting,
                             HostGoes::ClosingWhileTheViewerSends};
  // Pairs a viewer with a host that then goes; returns the viewer once it has
  // read the end passed on to it.
  auto viewer_after_host_goes = [&](HostGoes how) -> tcp::socket {
    auto ends = run(pair_up(address_));
    EXPECT_TRUE(ends.has_value());
    auto& [viewer, host] = *ends;
    if (how == HostGoes::Resetting) {
      EXPECT_TRUE(run(write_text(viewer, std::string(64 * 1024, 'a'))));
      run_until([&] { return host.available() > 0; });
    }
    host.close();
    if (how == HostGoes::ClosingWhileTheViewerSends) {
      for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(run(write_text(viewer, std::string(64 * 1024, 'b'))));
      }
    }
    EXPECT_TRUE(run(at_end(viewer)));
    return std::move(viewer);
  };
  for (const HostGoes how : kWays) {
    SCOPED_TRACE(static_cast<int>(how));
    tcp::socket viewer = viewer_after_host_goes(how);
    // Both of the session's connections are still held for the viewer.
    run_until([&] { return server_->connection_count() == 2; });
    viewer.close();
    run_until([&] { return server_->connection_count() == 0; });
  }
  // These viewers stay open and send nothing more, so stop() has to end their sessions without
  // their help. Three ways with two connections each make a count of 6.
  std::vector<tcp::socket> silent;
  for (const HostGoes how : kWays) {
    silent.push_back(viewer_after_host_goes(how));
  }
  run_until([&] { return server_->connection_count() == 2 * kWays.size(); });
  server_->stop();
  run_until([&] { return server_->connection_count() == 0; });
}

TEST_F(RelayServerTest, IdsAreStablePerKeyAcrossRegistrationsAndServers) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  const std::uint32_t first = register_legacy(key).host_id;
  const std::uint32_t again = register_legacy(key).host_id;
  const std::uint32_t other = register_legacy(DeviceSigningKey::generate()).host_id;
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);

  // register_host is the second way to register. The same key must give the same ID on both, and
  // with no account given the state is Unbound.
  auto with_account = run(relay::register_host(address_, key, std::nullopt));
  ASSERT_TRUE(with_account);
  EXPECT_EQ(with_account->host_id, first);
  EXPECT_EQ(with_account->account, AccountState::Unbound);

  // start() sets address_ anew, so the last registration goes to the new server. The test passes
  // nothing of the old ID on to it.
  server_->stop();
  server_.reset();
  start();
  EXPECT_EQ(register_legacy(key).host_id, first);
}

TEST_F(RelayServerTest, UnknownOrOfflineIdIsRefusedOffline) {
  start();
  auto unknown = run(relay::reach_host(address_, 123456789));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_text(unknown.error()), "the relay refused: Offline");

  std::uint32_t id = 0;
  {
    auto registration = register_legacy(DeviceSigningKey::generate());
    id = registration.host_id;
  }  // the host hangs up
  // Zero covers both the host and the earlier lookup. Without the wait the relay might not have
  // seen the hang-up yet, and the answer would depend on timing.
  run_until([&] { return server_->connection_count() == 0; });
  auto gone = run(relay::reach_host(address_, id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "the relay refused: Offline");
}

TEST_F(RelayServerTest, NewerRegistrationOfTheSameKeyWins) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  auto older = register_legacy(key);
  auto newer = register_legacy(key);
  auto closed = run(relay::receive_from_relay(older.connection));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<RelayError::Closed>() || closed.error().is<RelayError::Proto>());

  // Nobody claims the ticket in this test, so reached stays empty; what counts is that Incoming
  // arrives on the newer connection.
  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, newer.host_id), reached);
  auto incoming = run(relay::receive_from_relay(newer.connection));
  ASSERT_TRUE(incoming);
  EXPECT_TRUE(std::holds_alternative<fr::Incoming>(*incoming));
}

TEST_F(RelayServerTest, ProofsMustMatchKeyAndPayload) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  const DeviceSigningKey other = DeviceSigningKey::generate();
  struct Case {
    const char* what;
    std::function<relay::Signature(const proto::Nonce&)> sign;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](const proto::Nonce& n) { return other.sign(proto::register_payload(n)); },
       "the relay refused: BadProof"},
      {"device-list payload",
       [&](const proto::Nonce& n) { return key.sign(proto::list_devices_payload(n)); },
       "the relay refused: BadProof"},
      {"stale challenge",
       [&](const proto::Nonce&) { return key.sign(proto::register_payload(proto::Nonce{})); },
       "the relay refused: BadProof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = raw_connection();
    // Hello has to come first, as its answer carries the nonce to sign. All three cases announce
    // the same key, so only the signature sent afterwards differs.
    auto challenge = exchange(connection, tr::Hello{key.public_key()});
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(std::holds_alternative<fr::Challenge>(*challenge));
    const relay::Signature sig = c.sign(std::get<fr::Challenge>(*challenge).nonce);
    auto answer = exchange(connection, tr::Proof{{sig.begin(), sig.end()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_text(answer.error()), c.text);
  }
}

TEST_F(RelayServerTest, PingPongAndProtocolErrors) {
  start();
  auto connection = raw_connection();
  for (int i = 0; i < 3; ++i) {
    auto pong = exchange(connection, tr::Ping{});
    ASSERT_TRUE(pong);
    EXPECT_TRUE(std::holds_alternative<fr::Pong>(*pong));
  }
  // A Proof answers a Challenge, and none was sent on this connection, so the refusal is Protocol
  // and not BadProof.
  auto stray = exchange(connection, tr::Proof{{1, 2, 3}});
  ASSERT_FALSE(stray);
  EXPECT_EQ(error_text(stray.error()), "the relay refused: Protocol");

  auto bad_token = run(relay::accept_session(address_, proto::Ticket{}));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(error_text(bad_token.error()), "the relay refused: BadToken");

  // An undecodable message, and a frame far over the relay's message limit.
  for (auto bytes :
       {std::vector<std::uint8_t>{0, 0, 0, 2, 1, 99}, std::vector<std::uint8_t>{0, 1, 0, 0}}) {
    auto raw = raw_connection();
    write_raw(raw, bytes);
    auto refused = run(relay::receive_from_relay(raw));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "the relay refused: Protocol");
  }
}

TEST_F(RelayServerTest, AccountBindingStates) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  const DeviceSigningKey stranger = DeviceSigningKey::generate();
  const DeviceSigningKey forger = DeviceSigningKey::generate();
  // state is what the relay reports about the account. The registration itself must succeed in
  // every case: a bad assertion costs the host its account binding, not its ID.
  struct Case {
    const char* what;
    std::optional<tr::RegisterAccount> account;
    AccountState state;
  };
  // The device key is the same throughout, so only the account part varies. The expired assertion
  // ends at 1699999999, one second before the server's time.
  const std::vector<Case> cases = {
      {"signed out", std::nullopt, AccountState::Unbound},
      {"valid", tr::RegisterAccount{make_assertion(service_, key.public_key()), "pc"},
       AccountState::Bound},
      {"for another device",
       tr::RegisterAccount{make_assertion(service_, stranger.public_key()), "pc"},
       AccountState::Rejected},
      {"expired", tr::RegisterAccount{make_assertion(service_, key.public_key(), kNow - 1), "pc"},
       AccountState::Rejected},
      {"not signed by the service",
       tr::RegisterAccount{make_assertion(forger, key.public_key()), "pc"}, AccountState::Rejected},
      {"not an assertion", tr::RegisterAccount{"garbage", "pc"}, AccountState::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto registration = run(relay::register_host(address_, key, c.account));
    ASSERT_TRUE(registration) << registration.error().message();
    EXPECT_EQ(registration->account, c.state);
  }
}

TEST_F(RelayServerTest, WithoutServiceKeyAccountsAreDisabled) {
  // The assertions below are still properly signed by service_, but the server has no key to check
  // them with. A host can register all the same, while listing devices is refused.
  start({}, /*accounts=*/false);
  const DeviceSigningKey key = DeviceSigningKey::generate();
  auto registration = run(relay::register_host(
      address_, key, tr::RegisterAccount{make_assertion(service_, key.public_key()), "pc"}));
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->account, AccountState::Disabled);
  auto listed = run(relay::list_devices(address_, key, make_assertion(service_, key.public_key())));
  ASSERT_FALSE(listed);
  EXPECT_EQ(error_text(listed.error()), "the relay refused: AccountsDisabled");
}

TEST_F(RelayServerTest, DeviceListShowsTheAccountsDevicesAndTheirState) {
  start();
  const DeviceSigningKey office = DeviceSigningKey::generate();
  const DeviceSigningKey laptop = DeviceSigningKey::generate();
  const DeviceSigningKey elsewhere = DeviceSigningKey::generate();
  auto office_reg = run(relay::register_host(
      address_, office,
      tr::RegisterAccount{make_assertion(service_, office.public_key()), "  office\tpc "}));
  ASSERT_TRUE(office_reg);
  // The laptop registers and leaves inside the block, so the list must show a device that is known
  // but offline. Its ID is kept for the expected list.
  std::uint32_t laptop_id = 0;
  {
    auto laptop_reg = run(relay::register_host(
        address_, laptop,
        tr::RegisterAccount{make_assertion(service_, laptop.public_key()), "laptop"}));
    ASSERT_TRUE(laptop_reg);
    laptop_id = laptop_reg->host_id;
  }
  auto other_account = run(relay::register_host(
      address_, elsewhere,
      tr::RegisterAccount{make_assertion(service_, elsewhere.public_key(), kNow + 60,
                                         "ffffffff-4567-89ef-0123-456789abcdef"),
                          "other"}));
  ASSERT_TRUE(other_account);
  // The two that remain are office and elsewhere. Listing before the laptop's connection is gone
  // could still report it as online.
  run_until([&] { return server_->connection_count() == 2; });  // the laptop left

  auto listed = run(relay::list_devices_timed(
      address_, laptop, make_assertion(service_, laptop.public_key()), clock_));
  ASSERT_TRUE(listed) << listed.error().message();
  // The comparison depends on order, with the office first. Its name was sent with outer blanks
  // and a tab and comes back trimmed, with one space inside. The device registered under the other
  // sub must be missing.
  const std::vector<proto::RelayDevice> expected = {
      {office_reg->host_id, "office pc", true},
      {laptop_id, "laptop", false},
  };
  EXPECT_EQ(*listed, expected);

  // The proof must come from the device the assertion names.
  auto wrong_device =
      run(relay::list_devices(address_, office, make_assertion(service_, laptop.public_key())));
  ASSERT_FALSE(wrong_device);
  EXPECT_EQ(error_text(wrong_device.error()), "the relay refused: BadProof");
  // Here the assertion itself fails, while the valid one above failed on the proof; the two
  // refusals tell a bad assertion from a wrong key.
  auto rejected = run(relay::list_devices(address_, laptop, "not.an-assertion"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(error_text(rejected.error()), "the relay refused: AccountRejected");
}

TEST_F(RelayServerTest, UnclaimedTicketExpires) {
  start();
  auto registration = register_legacy(DeviceSigningKey::generate());
  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, registration.host_id), reached);
  auto incoming = run(relay::receive_from_relay(registration.connection));
  ASSERT_TRUE(incoming);
  const proto::Ticket ticket = std::get<fr::Incoming>(*incoming).ticket;

  // One second short of the 30 at which the ticket runs out. poll() runs whatever is ready without
  // blocking, so an expiry that came too early would show in the next check.
  clock_.advance(29s);
  ctx_.poll();
  EXPECT_FALSE(reached.has_value());
  clock_.advance(1s);
  run_until([&] { return reached.has_value(); });
  ASSERT_FALSE(*reached);
  EXPECT_EQ(error_text(reached->error()), "the relay refused: Offline");

  auto late = run(relay::accept_session(address_, ticket));
  ASSERT_FALSE(late);
  EXPECT_EQ(error_text(late.error()), "the relay refused: BadToken");
}

TEST_F(RelayServerTest, UnfinishedRegistrationAndSilenceAreCut) {
  start();
  // One connection sends nothing and the other stops after Hello, so two stages short of a
  // registration are held to the same 10 seconds.
  auto silent = raw_connection();
  auto halfway = raw_connection();
  auto challenge = exchange(halfway, tr::Hello{DeviceSigningKey::generate().public_key()});
  ASSERT_TRUE(challenge);
  // A connect can succeed before the relay has taken the connection up. The wait makes sure that
  // the relay counts both before time moves.
  run_until([&] { return server_->connection_count() == 2; });

  std::optional<relay::RelayResult<proto::FromRelay>> silent_end;
  std::optional<relay::RelayResult<proto::FromRelay>> halfway_end;
  spawn(relay::receive_from_relay(silent), silent_end);
  spawn(relay::receive_from_relay(halfway), halfway_end);
  clock_.advance(9s);
  ctx_.poll();
  EXPECT_FALSE(silent_end.has_value());
  EXPECT_FALSE(halfway_end.has_value());
  clock_.advance(1s);
  run_until([&] { return silent_end.has_value() && halfway_end.has_value(); });
  EXPECT_EQ(error_text(silent_end->error()), "the relay closed the connection");
  EXPECT_EQ(error_text(halfway_end->error()), "the relay closed the connection");
}

TEST_F(RelayServerTest, SilentHostIsDroppedAfterIdleLimit) {
  Limits limits;
  // The ping at 59 seconds starts the count again, so at 118 seconds the host has been silent for
  // only 59 and stays. One more second makes 60 and ends it.
  limits.idle_limit = 60s;
  start(limits);
  auto registration = register_legacy(DeviceSigningKey::generate());
  clock_.advance(59s);
  ctx_.poll();
  auto pong = exchange(registration.connection, tr::Ping{});  // a ping resets the limit
  ASSERT_TRUE(pong);
  clock_.advance(59s);
  ctx_.poll();
  EXPECT_EQ(server_->connection_count(), 1U);
  clock_.advance(1s);
  auto end = run(relay::receive_from_relay(registration.connection));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is<RelayError::Closed>());
}

TEST_F(RelayServerTest, RateLimitPerAddress) {
  Limits limits;
  // Three connections use up the burst. Time stands still in the loop and closing a connection
  // gives nothing back, so the fourth is refused; a second at one per second then makes room for
  // another.
  limits.rate_burst = 3;
  limits.rate_per_second = 1;
  start(limits);
  for (int i = 0; i < 3; ++i) {
    auto connection = raw_connection();
    auto pong = exchange(connection, tr::Ping{});
    ASSERT_TRUE(pong);
  }
  auto connection = raw_connection();
  auto refused = exchange(connection, tr::Ping{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "the relay refused: RateLimited");

  clock_.advance(1s);
  auto later = raw_connection();
  EXPECT_TRUE(exchange(later, tr::Ping{}));
}

// How the relay answered a Ping on a new connection.
enum class Answer { Pong, RateLimited, Unavailable, Other };

// Connects from `source` (any address of 127/8 is this machine's), pings,
// and hands back the answer and the connection.
asio::awaitable<std::pair<Answer, tcp::socket>> ping_from(asio::ip::address_v4 source,
                                                          tcp::endpoint relay) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.open(tcp::v4(), error);
  if (!error) {
    // Binding before connecting fixes the source address that the relay sees; port 0 leaves the
    // port to the system.
    socket.bind(tcp::endpoint(source, 0), error);
  }
  if (!error) {
    // The connect yields a tuple holding one error code, which std::tie puts into the shared
    // variable, so a failure of open, bind or connect ends in the same check below.
    std::tie(error) = co_await socket.async_connect(relay, asio::as_tuple(asio::use_awaitable));
  }
  if (error || !co_await relay::send_to_relay(socket, tr::Ping{})) {
    co_return std::pair{Answer::Other, std::move(socket)};
  }
  auto reply = co_await relay::receive_from_relay(socket);
  Answer answer = Answer::Other;
  if (reply && std::holds_alternative<fr::Pong>(*reply)) {
    answer = Answer::Pong;
  } else if (!reply) {
    if (const auto* refused = reply.error().get_if<RelayError::Refused>()) {
      if (refused->reason == RefusalReason::RateLimited) {
        answer = Answer::RateLimited;
      } else if (refused->reason == RefusalReason::Unavailable) {
        answer = Answer::Unavailable;
      }
    }
  }
  // The socket goes back to the caller, who decides its fate: dropping it closes the connection,
  // keeping it holds a slot at the relay.
  co_return std::pair{answer, std::move(socket)};
}

// The addresses of a sender that has more than the rate limit's table holds.
constexpr std::uint32_t kSenderAddresses = 5000;

// 127.1.0.0 + n: one of the sender's addresses on this machine.
asio::ip::address_v4 sender_address(std::uint32_t n) {
  return asio::ip::make_address_v4(0x7f010000U + n);
}

TEST_F(RelayServerTest, TheRateLimitHoldsForASenderOfManyAddresses) {
  const Limits limits;  // 1024 connections, 4096 addresses, 10/s with bursts of 40
  ASSERT_LT(limits.max_tracked_addresses, kSenderAddresses) << "the sender must overflow the table";
  start(limits);
  // A host that registered before the flood (from 127.0.0.1).
  const DeviceSigningKey host_key = DeviceSigningKey::generate();
  auto registration = register_legacy(host_key);

  // The sender fills the rate limit's table: one short connection from each
  // of 4095 addresses. Time stands still, so no bucket refills. Each
  // connection is run on its own: the run's guard against a hung test is
  // meant for one exchange, not thousands on a busy machine.
  const std::uint32_t table_room = static_cast<std::uint32_t>(limits.max_tracked_addresses) - 1;
  std::size_t filled = 0;
  for (std::uint32_t n = 0; n < table_room; ++n) {
    auto [answer, socket] = run(ping_from(sender_address(n), endpoint_));
    filled += answer == Answer::Pong ? 1 : 0;
  }
  EXPECT_EQ(filled, table_room);

  // Its other 905 addresses, which find no room in the table, try to take
  // every connection slot: two connections each, held open. They share one
  // bucket, so only a burst of them gets through.
  std::vector<tcp::socket> held;
  std::map<Answer, std::size_t> answers;
  for (std::uint32_t n = table_room; n < kSenderAddresses; ++n) {
    for (int i = 0; i < 2; ++i) {
      auto [answer, socket] = run(ping_from(sender_address(n), endpoint_));
      ++answers[answer];
      if (answer == Answer::Pong) {
        // Kept to the end of the test, so these connections are still open when the well-behaved
        // client comes back.
        held.push_back(std::move(socket));
      }
    }
  }
  const auto burst = static_cast<std::size_t>(limits.rate_burst);
  // 905 addresses with two tries each make 1810 attempts: 40 get a Pong from the shared burst and
  // 1770 are RateLimited. The 40 held connections stay far below the limit of 1024, so none may be
  // Unavailable. Indexing the map gives 0 for an answer that did not occur.
  EXPECT_EQ(answers[Answer::Pong], burst);
  EXPECT_EQ(answers[Answer::RateLimited], 2 * (kSenderAddresses - table_room) - burst);
  EXPECT_EQ(answers[Answer::Unavailable], 0U);
  EXPECT_EQ(answers[Answer::Other], 0U);

  // The well-behaved client is still served: it registers another device,
  // and a viewer from its address reaches the first host.
  auto second = run(relay::register_legacy(address_, DeviceSigningKey::generate()));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->host_id, registration.host_id);
  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, registration.host_id), reached);
  auto incoming = run(relay::receive_from_relay(registration.connection));
  ASSERT_TRUE(incoming) << incoming.error().message();
  EXPECT_TRUE(std::holds_alternative<fr::Incoming>(*incoming));
}

TEST_F(RelayServerTest, ConnectionsAreBounded) {
  Limits limits;
  limits.max_connections = 2;
  start(limits);
  auto first = raw_connection();
  auto second = raw_connection();
  // Both slots must be taken on the relay's side before the third client connects, or it might not
  // be the one refused.
  run_until([&] { return server_->connection_count() == 2; });
  auto third = raw_connection();
  // The client reads without having sent anything: the relay takes the extra connection just far
  // enough to give the reason for the refusal.
  auto refused = run(relay::receive_from_relay(third));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "the relay refused: Unavailable");
  EXPECT_TRUE(exchange(first, tr::Ping{}));
}

TEST(ParseListenAddress, Forms) {
  // shown has a space between address and port, so [::1]:5000 reads as ::1 5000. Without brackets
  // the last group and the port could not be told apart, and ::1:5000 is refused. Port 0 is
  // allowed, 65536 is one past the largest port, and host names are not accepted.
  struct Case {
    const char* text;
    std::optional<std::string> shown;  // address and port, or none
  };
  const Case cases[] = {
      {"127.0.0.1:21116", "127.0.0.1 21116"},
      {"0.0.0.0:0", "0.0.0.0 0"},
      {"[::1]:5000", "::1 5000"},
      {"::1:5000", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:12x", std::nullopt},
      {"localhost:21116", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = parse_listen_address(c.text);
    // Presence is compared first and a mismatch stops the test, so shown holds a value whenever it
    // is read below.
    ASSERT_EQ(endpoint.has_value(), c.shown.has_value());
    if (endpoint) {
      EXPECT_EQ(endpoint->address().to_string() + " " + std::to_string(endpoint->port()), *c.shown);
    }
  }
}

}  // namespace
}  // namespace qerno::relay_server
