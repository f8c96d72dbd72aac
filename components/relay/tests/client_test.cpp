// The relay client against a scripted relay on loopback: each test's relay
// reads the client's requests and answers from a script, so refusals, wrong
// answers, broken frames and silence can all be staged.
#include "qerno/relay/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/error.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::FromRelay;
using proto::ToRelay;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;
// Runs one client operation to its end (the scripted relay may still be
// waiting for more when it returns).
using runtime_testing::run_until_done;

// Bytes the relay writes as they are (broken frames), maybe hanging up then.
struct Raw {
  // Sent without added framing, so the four length bytes must be part of them.
  std::vector<std::uint8_t> bytes;
  bool hang_up = false;
};
// The relay hangs up.
struct HangUp {};
// The relay reads the request and then says nothing more.
struct Silence {};
using Reply = std::variant<FromRelay, Raw, HangUp, Silence>;

// Puts the body's length in front as four bytes, highest first: a body of 300 bytes starts with 0,
// 0, 1, 44.
std::vector<std::uint8_t> frame_of(const FromRelay& message) {
  auto body = proto::encode_message(message);
  const auto n = static_cast<std::uint32_t>(body->size());
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// One-connection relay: for each reply, read one request, then answer.
class ScriptedRelay {
 public:
  // Port 0 lets the system pick a free one, so tests do not clash. The acceptor listens as soon as
  // it is built, so address() can be used before start().
  explicit ScriptedRelay(asio::io_context& ctx)
      : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Only queues the coroutine; nothing is accepted until the context runs. The coroutine works on
  // this object, which must therefore stay alive as long as the context is being run.
  void start(std::vector<Reply> replies) {
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(replies)), asio::detached);
  }

  const std::vector<ToRelay>& requests() const { return requests_; }
  bool saw_close() const { return saw_close_; }

 private:
  asio::awaitable<void> serve(std::vector<Reply> replies) {
    // as_tuple hands errors back as values, so a failed accept ends the script quietly instead of
    // throwing.
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
    for (const Reply& reply : replies) {
      auto frame = co_await proto::read_frame(socket);
      // A client that leaves before its next request ends the script here, and the remaining
      // replies go unused.
      if (!frame || !*frame) {
        saw_close_ = true;
        co_return;
      }
      auto request = proto::decode_message<ToRelay>(**frame);
      if (!request) {
        // The ASSERT macros contain a plain return, which a coroutine does not allow, so the
        // failure is recorded and the coroutine left by hand.
        ADD_FAILURE() << "client sent an undecodable request: " << request.error().message();
        co_return;
      }
      // Stored before any answer goes out, so a test that holds the client's result also finds the
      // request that led to it.
      requests_.push_back(std::move(*request));
      if (std::holds_alternative<HangUp>(reply)) {
        // Leaving the coroutine destroys the socket, which closes the connection.
        co_return;
      }
      if (std::holds_alternative<Silence>(reply)) {
        // Leaves the loop but not the coroutine: the socket stays open, so the client gets neither
        // an answer nor an end of stream.
        break;
      }
      const std::vector<std::uint8_t> bytes = std::holds_alternative<Raw>(reply)
                                                  ? std::get<Raw>(reply).bytes
                                                  : frame_of(std::get<FromRelay>(reply));
      // The outcome is ignored because the client may already have gone; the next read will notice
      // that.
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (std::holds_alternative<Raw>(reply) && std::get<Raw>(reply).hang_up) {
        // Closing right after the bytes lets a script end the stream in the middle of a frame.
        co_return;
      }
    }
    // Keep the connection open until the client drops it.
    auto frame = co_await proto::read_frame(socket);
    // The result has two layers: the outer one is empty on a read error, the inner one when the
    // client closed between frames. Another frame at this point is not a close either.
    saw_close_ = frame.has_value() && !frame->has_value();
  }

  tcp::acceptor acceptor_;
  std::vector<ToRelay> requests_;
  bool saw_close_ = false;
};

// Runs the context until `done` holds, waiting for I/O but never for time.
void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
  // A failed ASSERT leaves just this helper; the calling test is marked as failed but goes on.
  ASSERT_TRUE(runtime_testing::run_until(ctx, done));
}

// One key for the whole run, made on first use, so the key the client signs with is also the one
// proof_valid() checks against.
const DeviceSigningKey& test_key() {
  static const DeviceSigningKey key = DeviceSigningKey::generate();
  return key;
}

// Consecutive bytes, so ticket_of(1) is 1, 2, 3 and so on, and another `first` gives another
// ticket.
proto::Ticket ticket_of(std::uint8_t first) {
  proto::Ticket t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<std::uint8_t>(first + i);
  }
  return t;
}

// A challenge whose bytes all differ, so a payload that reorders or drops
// any of them no longer matches.
proto::Nonce nonce_of(std::uint8_t first) {
  proto::Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) {
    // nonce_of(0x42) starts 0x42, 0x45, 0x48. The cast wraps at 256, and as 3 shares no factor
    // with 256, no value comes back within 256 bytes.
    n[i] = static_cast<std::uint8_t>(first + 3 * i);
  }
  return n;
}

// Holds if the request is a Proof and its signature covers exactly `payload`. Any other request
// gives false, so the tests need not check the kind first.
bool proof_valid(const ToRelay& request, std::span<const std::uint8_t> payload) {
  const auto* proof = std::get_if<tr::Proof>(&request);
  return proof != nullptr && verify_signature(test_key().public_key(), payload, proof->signature);
}

// The operations of the client, each run to its error text (or "ok").
enum class Op { Register, Legacy, Accept, Reach, List };

// The address is taken by value because the coroutine body runs later, when the caller's temporary
// string may be gone.
asio::awaitable<std::string> error_text_of(Op op, std::string address) {
  // Generic because the operations return different result types; it needs just a success test and
  // an error with a message.
  auto text = [](const auto& result) {
    return result ? std::string("ok") : result.error().message();
  };
  switch (op) {
    case Op::Register:
      co_return text(co_await register_host(address, test_key(), std::nullopt));
    case Op::Legacy:
      co_return text(co_await register_legacy(address, test_key()));
    case Op::Accept:
      co_return text(co_await accept_session(address, ticket_of(1)));
    case Op::Reach:
      co_return text(co_await reach_host(address, 123456789));
    case Op::List:
      co_return text(co_await list_devices(address, test_key(), "a.b"));
  }
  // Not reached for the listed operations, which all return inside the switch.
  co_return "";
}

// `text` is the complete expected message, so a changed wording fails as well.
struct FailureCase {
  const char* what;
  Op op;
  std::vector<Reply> replies;
  std::string text;
};

// Register, Legacy and List take two steps, so their later failures need a Challenge first in the
// script; Accept and Reach are settled by the first answer. Several cases send a well-formed
// message that belongs to another operation, which the client must refuse by its kind.
TEST(RelayClient, WrongAnswersAndRefusals) {
  constexpr const char* kUnexpected = "unexpected answer from the relay";
  proto::Ticket almost = ticket_of(1);
  // Differs from the requested ticket in one bit of the last byte, so a client that compared only
  // the beginning, or just the kind of answer, would be caught.
  almost.back() ^= 1;
  // The Raw frames are written by hand. 0, 0, 0, 2 announces two bytes: a version, then the
  // variant. 0, 0, 0, 16 announces sixteen, but two follow before the relay hangs up. 1, 0, 0, 1
  // is 16777217, one over the limit, and no body follows, so the client has to refuse on the
  // length alone.
  const std::vector<FailureCase> cases = {
      {"Register refused with Protocol",
       Op::Register,
       {FromRelay{fr::Refused{proto::RefusalReason::Protocol}}},
       "the relay refused: Protocol"},
      {"Register answered with Registered",
       Op::Register,
       {FromRelay{fr::Challenge{nonce_of(7)}}, FromRelay{fr::Registered{100000001}}},
       kUnexpected},
      {"Proof answered with Challenge",
       Op::Register,
       {FromRelay{fr::Challenge{nonce_of(7)}}, FromRelay{fr::Challenge{nonce_of(8)}}},
       kUnexpected},
      {"Register answered with Pong", Op::Register, {FromRelay{fr::Pong{}}}, kUnexpected},
      {"Proof refused with BadProof",
       Op::Register,
       {FromRelay{fr::Challenge{nonce_of(7)}},
        FromRelay{fr::Refused{proto::RefusalReason::BadProof}}},
       "the relay refused: BadProof"},
      {"Hello answered with RegisteredAccount",
       Op::Legacy,
       {FromRelay{fr::Challenge{nonce_of(7)}},
        FromRelay{fr::RegisteredAccount{100000001, proto::AccountState::Bound}}},
       kUnexpected},
      {"Accept answered with another ticket",
       Op::Accept,
       {FromRelay{fr::Paired{almost}}},
       kUnexpected},
      {"Accept answered with Incoming",
       Op::Accept,
       {FromRelay{fr::Incoming{ticket_of(1)}}},
       kUnexpected},
      {"Accept refused with BadToken",
       Op::Accept,
       {FromRelay{fr::Refused{proto::RefusalReason::BadToken}}},
       "the relay refused: BadToken"},
      {"relay hangs up after Connect", Op::Reach, {HangUp{}}, "the relay closed the connection"},
      {"Connect refused with Offline",
       Op::Reach,
       {FromRelay{fr::Refused{proto::RefusalReason::Offline}}},
       "the relay refused: Offline"},
      {"Connect answered with Devices", Op::Reach, {FromRelay{fr::Devices{}}}, kUnexpected},
      {"ListDevices answered with Devices", Op::List, {FromRelay{fr::Devices{}}}, kUnexpected},
      {"list Proof refused with AccountRejected",
       Op::List,
       {FromRelay{fr::Challenge{nonce_of(7)}},
        FromRelay{fr::Refused{proto::RefusalReason::AccountRejected}}},
       "the relay refused: AccountRejected"},
      {"list Proof answered with Pong",
       Op::List,
       {FromRelay{fr::Challenge{nonce_of(7)}}, FromRelay{fr::Pong{}}},
       kUnexpected},
      {"envelope of version 2",
       Op::Register,
       {Raw{{0, 0, 0, 2, 2, 4}}},
       "protocol version 2 is not supported (this build speaks 1)"},
      {"unknown FromRelay variant",
       Op::Register,
       {Raw{{0, 0, 0, 2, 1, 8}}},
       proto::ProtoError{proto::ProtoError::Malformed{proto::BodyError::InvalidValue}}.message()},
      {"stream ends inside a frame",
       Op::Reach,
       {Raw{{0, 0, 0, 16, 1, 3}, true}},
       "connection: early eof"},
      {"oversized frame",
       Op::Reach,
       {Raw{{1, 0, 0, 1}}},
       "frame of 16777217 bytes is over the 16777216 byte limit"},
  };
  for (const FailureCase& c : cases) {
    // Names the case in any failure below, since all of them share the same EXPECT line.
    SCOPED_TRACE(c.what);
    // A fresh context and relay for each case, because a relay serves one connection and
    // unfinished work must not reach the next case.
    asio::io_context ctx;
    ScriptedRelay relay(ctx);
    relay.start(c.replies);
    EXPECT_EQ(run_until_done(ctx, error_text_of(c.op, relay.address())), c.text);
  }
}

TEST(RelayClient, UnreachableRelay) {
  asio::io_context ctx;
  std::string refused_address;
  {
    // Borrows a free port and gives it back at the end of the block. Nothing listens there
    // afterwards, so the system refuses the connection.
    tcp::acceptor closed(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused_address = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }
  auto refused = run_until_done(ctx, connect_relay(refused_address));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<RelayError::Unreachable>());
  // The system's own text for a refused connection ("Connection refused").
  const std::string system_text = make_error_code(asio::error::connection_refused).message();
  EXPECT_EQ(refused.error().message(), "cannot reach the relay: " + system_text);

  // An address without a port is reported as Unreachable too, but with the dialler's own text
  // instead of the system's.
  auto no_port = run_until_done(ctx, register_legacy("127.0.0.1", test_key()));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(),
            "cannot reach the relay: " + std::string(runtime::DialError::kNoPort));
}

TEST(RelayClient, OversizedRequestIsRefusedBeforeAnyByteIsSent) {
  asio::io_context ctx;
  ScriptedRelay relay(ctx);
  // With one reply in the script the relay waits for a request and would record it; with an empty
  // script a frame sent by mistake would not show up in requests().
  relay.start({Silence{}});
  // The assertion alone already has the size of the largest frame, so anything the message adds
  // around it goes over the limit.
  const std::string huge(proto::MAX_FRAME_LEN, 'a');
  auto listed = run_until_done(ctx, list_devices(relay.address(), test_key(), huge));
  ASSERT_FALSE(listed);
  const auto* failure = listed.error().get_if<RelayError::Proto>();
  ASSERT_NE(failure, nullptr) << listed.error().message();
  EXPECT_TRUE(failure->error.is<proto::ProtoError::FrameTooLarge>());
  // The relay sees the connection end cleanly, without a frame or a part of one.
  run_until(ctx, [&] { return relay.saw_close(); });
  EXPECT_TRUE(relay.requests().empty());
}

TEST(RelayClient, RegisterSendsKeyAccountAndProof) {
  asio::io_context ctx;
  ScriptedRelay relay(ctx);
  relay.start({FromRelay{fr::Challenge{nonce_of(0x42)}},
               FromRelay{fr::RegisteredAccount{123456789, proto::AccountState::Bound}}});
  const tr::RegisterAccount account{"payload.signature", "office pc"};
  auto result = run_until_done(ctx, register_host(relay.address(), test_key(), account));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->host_id, 123456789U);
  EXPECT_EQ(result->account, proto::AccountState::Bound);
  // The connection is handed to the caller still open, not closed once the registration is done.
  EXPECT_TRUE(result->connection.is_open());

  ASSERT_EQ(relay.requests().size(), 2U);
  EXPECT_EQ(relay.requests()[0], ToRelay{(tr::Register{test_key().public_key(), account})});
  EXPECT_TRUE(proof_valid(relay.requests()[1], proto::register_payload(nonce_of(0x42))));
  // The same signature must not hold for listing devices: the label in the payload ties a proof to
  // one operation.
  EXPECT_FALSE(proof_valid(relay.requests()[1], proto::list_devices_payload(nonce_of(0x42))));
}

TEST(RelayClient, RegisterLegacySendsHelloAndProof) {
  asio::io_context ctx;
  ScriptedRelay relay(ctx);
  relay.start({FromRelay{fr::Challenge{nonce_of(9)}}, FromRelay{fr::Registered{987654321}}});
  auto result = run_until_done(ctx, register_legacy(relay.address(), test_key()));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->host_id, 987654321U);
  ASSERT_EQ(relay.requests().size(), 2U);
  EXPECT_EQ(relay.requests()[0], ToRelay{tr::Hello{test_key().public_key()}});
  // Hello signs the same payload as Register; just the first request and the final answer differ.
  EXPECT_TRUE(proof_valid(relay.requests()[1], proto::register_payload(nonce_of(9))));
}

TEST(RelayClient, PayloadsAreLabelThenChallenge) {
  const proto::Nonce nonce = nonce_of(0xAB);
  // The other tests take the expected payload from the two functions checked here. This one builds
  // the bytes by hand, label first and then the challenge with nothing between, so a change to
  // either function shows up.
  auto expected = [&](std::string_view label) {
    std::vector<std::uint8_t> bytes(label.begin(), label.end());
    bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    return bytes;
  };
  const auto reg = proto::register_payload(nonce);
  EXPECT_EQ(std::vector<std::uint8_t>(reg.begin(), reg.end()),
            expected("qernoremote/v1 register|"));
  const auto list = proto::list_devices_payload(nonce);
  EXPECT_EQ(std::vector<std::uint8_t>(list.begin(), list.end()),
            expected("qernoremote/v1 list-devices|"));
}

TEST(RelayClient, AcceptAndReachReturnThePipe) {
  asio::io_context ctx;
  ScriptedRelay host_side(ctx);
  host_side.start({FromRelay{fr::Paired{ticket_of(1)}}});
  // Accept already knows its ticket and must get the same one back, while reach_host below learns
  // its ticket from the answer.
  auto accepted = run_until_done(ctx, accept_session(host_side.address(), ticket_of(1)));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(host_side.requests().front(), ToRelay{tr::Accept{ticket_of(1)}});

  // A second relay is needed because the first has used up its one connection.
  ScriptedRelay viewer_side(ctx);
  viewer_side.start({FromRelay{fr::Paired{ticket_of(5)}}});
  auto reached = run_until_done(ctx, reach_host(viewer_side.address(), 123456789));
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_EQ(reached->ticket, ticket_of(5));
  EXPECT_EQ(viewer_side.requests().front(), ToRelay{tr::Connect{123456789}});
}

// Names are untidy on purpose: "  pc\t3\n" must come out as "pc 3". Ids count up from 100000000
// and devices at even positions are online, so a mixed-up order shows.
std::vector<proto::RelayDevice> devices(std::size_t count) {
  std::vector<proto::RelayDevice> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({static_cast<std::uint32_t>(100000000 + i), "  pc\t" + std::to_string(i) + "\n",
                   i % 2 == 0});
  }
  return out;
}

TEST(RelayClient, ListDevicesKeepsThirtyTwoCleanedDevices) {
  // Nothing, one, exactly the limit and one over it. With 33 devices the first 32 are kept, in the
  // order they were sent.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{33}}) {
    SCOPED_TRACE(count);
    asio::io_context ctx;
    ScriptedRelay relay(ctx);
    relay.start({FromRelay{fr::Challenge{nonce_of(3)}}, FromRelay{fr::Devices{devices(count)}}});
    auto listed = run_until_done(ctx, list_devices(relay.address(), test_key(), "assert.ion"));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), std::min<std::size_t>(count, 32));
    for (std::size_t i = 0; i < listed->size(); ++i) {
      EXPECT_EQ((*listed)[i].id, 100000000 + i);
      EXPECT_EQ((*listed)[i].name, "pc " + std::to_string(i));
      EXPECT_EQ((*listed)[i].online, i % 2 == 0);
    }
    ASSERT_EQ(relay.requests().size(), 2U);
    EXPECT_EQ(relay.requests()[0], ToRelay{tr::ListDevices{"assert.ion"}});
    EXPECT_TRUE(proof_valid(relay.requests()[1], proto::list_devices_payload(nonce_of(3))));
    // The client must drop the connection once it has the list, even though the relay keeps its
    // own side open.
    run_until(ctx, [&] { return relay.saw_close(); });
  }
}

TEST(RelayClient, ListDevicesTimesOutAfterTenSeconds) {
  asio::io_context ctx;
  runtime::ManualClock clock;
  ScriptedRelay relay(ctx);
  relay.start({Silence{}});
  std::optional<RelayResult<std::vector<proto::RelayDevice>>> result;
  // Started beside the test and not run to its end, because the test has to move the clock while
  // the call is waiting.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await list_devices_timed(relay.address(), test_key(), "a.b", clock));
      },
      asio::detached);
  // Time is moved once the request has arrived, so the client is by then waiting for the answer.
  run_until(ctx, [&] { return relay.requests().size() == 1; });

  clock.advance(std::chrono::milliseconds(9999));
  // Runs what is ready without blocking, so a limit that fired one millisecond early would fill in
  // `result` here.
  ctx.poll();
  EXPECT_FALSE(result.has_value());

  clock.advance(std::chrono::milliseconds(1));
  // Waits for the close as well: giving up must also end the connection, not just return an error.
  run_until(ctx, [&] { return result.has_value() && relay.saw_close(); });
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "the relay did not answer in time");
}

// Time jumps by the whole limit after the first reading, while its sleeps
// never end: the relay's answer is in before the limit fires, but every later
// look at the clock is past the deadline (a busy machine resuming late).
class LateReadingClock final : public runtime::Clock {
 public:
  time_point now() const override {
    // The first call returns start_ and clears the flag; later calls return the deadline itself.
    return std::exchange(first_, false) ? start_ : start_ + kListDevicesLimit;
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    // Sleeps on a manual clock that nobody advances, so the limit cannot fire through the sleep.
    return never_.sleep_until(deadline);
  }

 private:
  runtime::ManualClock never_;
  // Must stay below never_: members are initialised in the order of declaration, and this one
  // reads never_.
  time_point start_ = never_.now();
  // Mutable because now() is const but has to remember its first call.
  mutable bool first_ = true;
};

TEST(RelayClient, ListDevicesTimedKeepsAnAnswerThatBeatTheLimit) {
  asio::io_context ctx;
  LateReadingClock clock;
  ScriptedRelay relay(ctx);
  relay.start({FromRelay{fr::Challenge{nonce_of(3)}},
               FromRelay{fr::Refused{proto::RefusalReason::AccountRejected}}});
  // A client that looked at the clock again after the answer came in would report a timeout here.
  auto listed = run_until_done(ctx, list_devices_timed(relay.address(), test_key(), "a.b", clock));
  ASSERT_FALSE(listed);
  // The caller asks for a new assertion on this refusal; a Timeout would hide it.
  EXPECT_EQ(listed.error().message(), "the relay refused: AccountRejected");
}

TEST(RelayClient, ListDevicesTimedPassesAPromptAnswer) {
  asio::io_context ctx;
  // Never advanced, so the call has to return while the sleep for its limit is still pending.
  runtime::ManualClock clock;
  ScriptedRelay relay(ctx);
  relay.start({FromRelay{fr::Challenge{nonce_of(3)}}, FromRelay{fr::Devices{devices(2)}}});
  auto listed = run_until_done(ctx, list_devices_timed(relay.address(), test_key(), "a.b", clock));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 2U);
}

}  // namespace
}  // namespace qerno::relay
