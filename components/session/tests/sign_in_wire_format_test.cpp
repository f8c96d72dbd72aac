// The sign-in exchange on the wire: each side byte for byte against the key
// exchange's vectors, and what each side does with frames that break it.
#include "qerno/session/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/detail/hkdf.h"
#include "qerno/session/detail/spake2.h"

#include "sign_in_fixture.h"

namespace qerno::session {
namespace {

using namespace sign_in_testing;

// Hex inputs and outputs of one complete exchange, which stand or fall together. The side drawing
// scalar 1 must send message 1, the side drawing scalar 2 must send message 2, and both must
// arrive at the same two keys. The messages depend on the pairing code, and the keys also on the
// host id and ticket in the identity, so changing kCode, kHostId or kTicket in the fixture means
// replacing this set.
constexpr std::string_view kScalar1 =
    "b503249504a6737206a57cdc563c0ccea23f7c3c08dcfa391a32d3dc741e980e";
constexpr std::string_view kScalar2 =
    "6a4b5ca61d9fe9d9c7148596788b519c041694a1dfc9a7877d4368cb56af8801";
constexpr std::string_view kVectorMessage1 =
    "53de08d6263bffcabffdd0963f1bc9d6db6f922ca04e586a6c190787e402ab6f97";
constexpr std::string_view kVectorMessage2 =
    "538c9037642cc55aba6c5d01301c883e20f01a213010778e93397df221f280be7f";
// Each direction has its own key: h2v seals what the host sends to the viewer, v2h what the viewer
// sends to the host.
constexpr std::string_view kVectorH2v =
    "75ecf0e02a15e1b513de8281ce8ae6e1aff9b53f8c0c66ebe6c5bebe128f7b88";
constexpr std::string_view kVectorV2h =
    "fa278361336f5ba0a57b5e4a2c0f625958c4c1c06103ef4cabd45aa0ab265c5a";

// Plays the viewer by calling handshake() directly behind a hand-made hello, because establish()
// would send its own. The two sides must report different errors: the viewer learns only that it
// was not accepted, while the host names the version it met.
TEST_F(SignInTest, UnknownSignInVersionIsNotAcceptedAndUnsupported) {
  // The viewer of a later release: its hello says version 2, then it goes on
  // exactly as the viewer's own exchange does after its hello.
  auto viewer = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<ViewerResult> {
    co_await send_frame(*end, hello_body(2, PairingMode::Code));
    HandshakeParams params{end,     Role::Viewer, PairingMode::Code, kHostId,
                           kTicket, std::nullopt, bytes_of(kCode)};
    ViewerResult result = co_await handshake(std::move(params));
    co_return result;
  };
  auto [viewer_result, host] = runtime_testing::run_both(
      context, viewer(runtime::make_tcp_transport(std::move(*viewer_end))),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  expect_error(viewer_result, kNotAccepted);
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(host));
  const SessionError& error = std::get<outcome::Failed>(host).error;
  // The comparison covers the version carried in the error, so the host has to report the 2 it
  // read from the hello.
  EXPECT_EQ(error, SessionError{SessionError::UnsupportedVersion{2}});
  EXPECT_EQ(error.message(), "sign-in version 2 is not supported");
  // The host has to turn the version down before it looks up any secret.
  EXPECT_TRUE(secrets.asked.empty());
}

// Feeds the host openings that never amount to a valid hello. Each must end in outcome::Failed
// with its own message, and none may reach the secret lookup.
TEST_F(SignInTest, HostFailsBeforeChoosingASecret) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> frames;
    std::string message;
  };
  // An empty list sends nothing, whereas a list holding one empty vector sends a frame with no
  // body; the two give different errors. The last two cases vary the valid code-mode hello 01 01
  // 00: one ends in a mode byte of 2, the other carries one byte too many.
  const std::vector<Case> cases = {
      {{}, "the other side closed the connection"},
      {{{}}, "empty message"},
      {{{1, 1, 2}},
       "malformed message: " + proto::BodyError(proto::BodyError::InvalidValue).message()},
      {{{1, 1, 0, 0}}, "malformed message: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    // Every case closes its connection, so each needs a fresh socket pair.
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    // The frames are taken by value so that the coroutine owns its copy while it is suspended
    // between sends.
    auto viewer = [](std::shared_ptr<runtime::Transport> end,
                     std::vector<std::vector<std::uint8_t>> frames) -> asio::awaitable<int> {
      for (auto& frame : frames) {
        co_await send_frame(*end, frame);
      }
      // Closing comes after the frames, so a bad frame is there to be read before the end of the
      // stream. With no frames, the close is all the host sees.
      end->close();
      co_return 0;
    };
    auto [ignored, host] = runtime_testing::run_both(
        context, viewer(runtime::make_tcp_transport(std::move(viewer_socket)), c.frames),
        establish(runtime::make_tcp_transport(std::move(host_socket)), kHostId, kTicket,
                  secrets.lookup()));
    ASSERT_TRUE(std::holds_alternative<outcome::Failed>(host)) << c.message;
    EXPECT_EQ(std::get<outcome::Failed>(host).error.message(), c.message);
  }
  // The same lookup recorder serves all the cases, so one check after the loop covers every one of
  // them.
  EXPECT_TRUE(secrets.asked.empty());
}

// The viewer's whole exchange on the wire, byte for byte, against vector D of
// the key exchange (the viewer draws scalar 1, the scripted host scalar 2).
TEST_F(SignInTest, ViewerSpeaksTheWireFormat) {
  // The scripted host does no key exchange of its own: it replays message 2 and seals its Confirm
  // with the vector's key. The viewer can open that record only if it derived the same key from
  // its own scalar, code and identity.
  auto host = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<std::string> {
    std::string log;
    const auto hello = co_await next_frame(*end);
    log += "hello " + to_hex(*hello) + "\n";
    const auto message = co_await next_frame(*end);
    log += "spake " + to_hex(*message) + "\n";
    co_await send_frame(*end, from_hex(kVectorMessage2));
    co_await send_frame(
        *end, session_testing::seal_body(
                  from_hex(kVectorH2v), 0,
                  *proto::encode_message(proto::PeerMessage{proto::peer::Confirm{Role::Host}})));
    const auto confirm = co_await next_frame(*end);
    // Record numbers start at 0 separately in each direction, so the viewer's first record is 0 as
    // well, under the other key. A record that fails to open is logged as "unopened", which shows
    // up as a mismatch in the final comparison.
    const auto opened = session_testing::open_body(from_hex(kVectorV2h), 0, *confirm);
    log += "confirm " + (opened ? to_hex(*opened) : std::string("unopened")) + "\n";
    co_return log;
  };
  // Passing establish() a pairing code makes it the viewer, while passing it a secret lookup makes
  // it the host. run_both returns the results in the order of its coroutine arguments, so the
  // names on the left must follow that order.
  auto [viewer, log] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                secret::PairingCode{std::string(kCode)}, session_testing::fixed_scalar(kScalar1)),
      host(runtime::make_tcp_transport(std::move(*host_end))));
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  // The last byte of a Confirm tells whose it is: 00 for the host and 01 for the viewer.
  EXPECT_EQ(log, "hello 010100\nspake " + std::string(kVectorMessage1) + "\nconfirm 010001\n");
}

// The mirror image of the viewer's test: here the viewer is replayed from the vector and the host
// draws scalar 2. In code mode no salt frame comes first, so the viewer can send its hello and
// message 1 back to back.
TEST_F(SignInTest, HostSpeaksTheWireFormat) {
  auto viewer = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<std::string> {
    std::string log;
    co_await send_frame(*end, hello_body(1, PairingMode::Code));
    co_await send_frame(*end, from_hex(kVectorMessage1));
    const auto message = co_await next_frame(*end);
    log += "spake " + to_hex(*message) + "\n";
    const auto confirm = co_await next_frame(*end);
    const auto opened = session_testing::open_body(from_hex(kVectorH2v), 0, *confirm);
    log += "confirm " + (opened ? to_hex(*opened) : std::string("unopened")) + "\n";
    co_await send_frame(
        *end, session_testing::seal_body(
                  from_hex(kVectorV2h), 0,
                  *proto::encode_message(proto::PeerMessage{proto::peer::Confirm{Role::Viewer}})));
    co_return log;
  };
  auto [log, host] = runtime_testing::run_both(
      context, viewer(runtime::make_tcp_transport(std::move(*viewer_end))),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup(), std::nullopt, session_testing::fixed_scalar(kScalar2)));
  EXPECT_EQ(log, "spake " + std::string(kVectorMessage2) + "\nconfirm 010000\n");
  const auto* attempt = attempted(host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->result.has_value());
}

// The host's password-mode exchange against a viewer built by hand: the salt
// frame, and an identity of 66 bytes that ends with the salt, from which
// the keys of both directions are derived.
TEST_F(SignInTest, HostSpeaksThePasswordWireFormat) {
  auto viewer = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<std::string> {
    std::string log;
    co_await send_frame(*end, hello_body(1, PairingMode::Password));
    const auto salt_frame = co_await next_frame(*end);
    log += "salt " + to_hex(*salt_frame) + "\n";
    // Skips the leading 01 byte of the frame. The span only points into salt_frame, which
    // therefore has to stay alive until the hash and the identity are built.
    const std::span<const std::uint8_t, kPasswordSaltBytes> salt(salt_frame->data() + 1,
                                                                 kPasswordSaltBytes);
    // Put together by hand rather than with spake_identity, so the test pins the layout
    // independently: 34 bytes of text, 16 of ticket and 16 of salt make 66.
    auto identity = bytes_of("qernoremote/v2|password|123456789|");
    identity.insert(identity.end(), kTicket.begin(), kTicket.end());
    identity.insert(identity.end(), salt.begin(), salt.end());
    log += "identity " + std::to_string(identity.size()) + "\n";
    const PasswordHash digest = hash_with_salt(kPassword, salt);
    // The password's salted hash takes the place that the code has in code mode. Both sides draw
    // random scalars here, so their messages differ on every run and are left out of the log.
    auto side = detail::Spake2::start(digest.hash, identity, os_random);
    co_await send_frame(*end, {side->message().begin(), side->message().end()});
    const auto host_message = co_await next_frame(*end);
    const auto shared = side->finish(*host_message);
    std::array<std::uint8_t, 32> h2v{};
    std::array<std::uint8_t, 32> v2h{};
    // The two calls differ only in the label, which is what gives each direction a different key.
    detail::hkdf_sha256(identity, shared->bytes(), bytes_of("h2v"), h2v);
    detail::hkdf_sha256(identity, shared->bytes(), bytes_of("v2h"), v2h);
    const auto confirm = co_await next_frame(*end);
    // Opening this record is the real check on the host: it succeeds only if the host used the
    // same hash and the same identity, salt included.
    const auto opened = session_testing::open_body(h2v, 0, *confirm);
    log += "confirm " + (opened ? to_hex(*opened) : std::string("unopened")) + "\n";
    co_await send_frame(
        *end, session_testing::seal_body(
                  v2h, 0,
                  *proto::encode_message(proto::PeerMessage{proto::peer::Confirm{Role::Viewer}})));
    co_return log;
  };
  auto [log, host] = runtime_testing::run_both(
      context, viewer(runtime::make_tcp_transport(std::move(*viewer_end))),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  EXPECT_EQ(log, "salt 01" + to_hex(stored_password().salt) + "\nidentity 66\nconfirm 010000\n");
  const auto* attempt = attempted(host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->result.has_value()) << attempt->result.error().message();
}

// Each reply spoils the host's key exchange message in another way: one byte short, one byte long,
// two wrong lead bytes, and a body that keeps the lead byte 53 but is refused for what follows it.
// All must surface as the same KeyExchange error.
TEST_F(SignInTest, MalformedKeyExchangeMessageIsAKeyExchangeFailure) {
  const auto good = from_hex(kVectorMessage2);
  std::vector<std::vector<std::uint8_t>> replies = {
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),
      [&] {
        auto m = good;
        m.push_back(0);
        return m;
      }(),
      [&] {
        auto m = good;
        m[0] = 0x41;
        return m;
      }(),
      [&] {
        auto m = good;
        m[0] = 0x42;
        return m;
      }(),
      from_hex("530100000000000000000000000000000000000000000000000000000000000000"),
  };
  for (const auto& reply : replies) {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    auto host = [](std::shared_ptr<runtime::Transport> end,
                   std::vector<std::uint8_t> body) -> asio::awaitable<int> {
      // Takes the viewer's hello and its key exchange message off the wire before answering.
      co_await next_frame(*end);
      co_await next_frame(*end);
      co_await send_frame(*end, body);
      co_await proto::read_frame(*end);  // until the viewer gives up
      co_return 0;
    };
    auto [viewer, ignored] = runtime_testing::run_both(
        context,
        establish(runtime::make_tcp_transport(std::move(viewer_socket)), kHostId, kTicket,
                  secret::PairingCode{std::string(kCode)}),
        host(runtime::make_tcp_transport(std::move(host_socket)), reply));
    expect_error(viewer, SessionError{SessionError::KeyExchange{}});
    EXPECT_EQ(SessionError{SessionError::KeyExchange{}}.message(), "key exchange failed");
  }
}

// A host that runs the real key exchange, then sends `first` as record 0
// instead of (or as) its Confirm, or nothing at all.
asio::awaitable<int> host_sending(std::shared_ptr<runtime::Transport> end,
                                  std::optional<proto::PeerMessage> first) {
  co_await next_frame(*end);
  const auto viewer_message = co_await next_frame(*end);
  auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
  // Uses the right code and identity, so the viewer derives the same key and can open the record.
  // Whatever it then refuses, it refuses for the message inside and not for a failed decryption.
  auto side = detail::Spake2::start(bytes_of(kCode), identity, os_random);
  co_await send_frame(*end, {side->message().begin(), side->message().end()});
  const auto shared = side->finish(*viewer_message);
  std::array<std::uint8_t, 32> h2v{};
  detail::hkdf_sha256(identity, shared->bytes(), bytes_of("h2v"), h2v);
  if (first) {
    co_await send_frame(*end, session_testing::seal_body(h2v, 0, *proto::encode_message(*first)));
  }
  // For an empty `first` this close is what the viewer runs into while waiting for the Confirm.
  end->close();
  co_return 0;
}

TEST_F(SignInTest, ViewerRefusesAnythingButTheHostsConfirm) {
  struct Case {
    std::optional<proto::PeerMessage> first;
    SessionError expected;
  };
  // Info is a valid peer message that comes too early, and a Confirm naming the viewer is the
  // viewer's own role sent back to it. Both are correctly sealed and must still be refused.
  const std::vector<Case> cases = {
      {proto::peer::Info{{"PC", "windows", {}, 0}},
       SessionError{SessionError::UnexpectedMessage{}}},
      {proto::peer::Confirm{Role::Viewer}, SessionError{SessionError::UnexpectedMessage{}}},
      {std::nullopt, SessionError{SessionError::Closed{}}},
  };
  for (const auto& c : cases) {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    auto [viewer, ignored] = runtime_testing::run_both(
        context,
        establish(runtime::make_tcp_transport(std::move(viewer_socket)), kHostId, kTicket,
                  secret::PairingCode{std::string(kCode)}),
        host_sending(runtime::make_tcp_transport(std::move(host_socket)), c.first));
    expect_error(viewer, c.expected);
  }
  EXPECT_EQ(SessionError{SessionError::UnexpectedMessage{}}.message(),
            "unexpected message during the handshake");
}

// Pins the identity bytes that both sides feed into the key exchange. For code mode that is 30
// bytes of text plus the 16-byte ticket, 46 in all.
TEST(SpakeIdentityTest, NamesModeHostAndTicket) {
  const auto code = spake_identity(PairingMode::Code, kHostId, kTicket);
  EXPECT_EQ(code.size(), 46u);
  EXPECT_EQ(std::string(code.begin(), code.begin() + 30), "qernoremote/v2|code|123456789|");
  EXPECT_TRUE(std::equal(kTicket.begin(), kTicket.end(), code.end() - 16));
  // The password identity ends with the ticket here as well; the salt is not part of what
  // spake_identity returns and is appended afterwards, which takes it from 50 to 66 bytes.
  const auto password = spake_identity(PairingMode::Password, 100000000, kTicket);
  EXPECT_EQ(std::string(password.begin(), password.end() - 16),
            "qernoremote/v2|password|100000000|");
}

}  // namespace
}  // namespace qerno::session
