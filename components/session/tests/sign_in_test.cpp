/*
 * Plays the sign-in between a viewer and a host, first with the real `establish` on both ends of a
 * TCP pair, then with one side scripted frame by frame. A full exchange runs hello, a salt frame
 * in password mode, one key-exchange message from each side, then a sealed Confirm each way as
 * record 0. The host's answers come from the fixture's SecretTable, which also records which modes
 * were asked for. Sockets are moved into each exchange, so a further exchange in the same test
 * needs a new pair. The deadline tests use in-memory transports and a hand-driven clock instead.
 */
#include "qerno/session/sign_in.h"
#include "qerno/runtime/transport.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/detail/hkdf.h"
#include "qerno/session/detail/spake2.h"
#include "qerno/session/memory_transport.h"
#include "session_test_support.h"

namespace qerno::session {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using session_testing::bytes_of;
using session_testing::from_hex;
using session_testing::to_hex;

using ViewerResult = std::expected<SecureChannel, SessionError>;

// Host id and ticket enter the key-exchange identity, and the fixed vectors below belong to these
// values together with kCode. Changing one of the three breaks the wire format tests.
constexpr std::uint32_t kHostId = 123456789;
constexpr Ticket kTicket = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The bytes of kTicket in reverse. With an even length no byte keeps its place, so the two differ
// at each position.
constexpr Ticket kOtherTicket = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::string_view kCode = "ABCD2345";
// At 21 characters this is too long for the 15 that libstdc++ keeps inside a string object, so the
// wiping test at the end uses a shorter password.
constexpr std::string_view kPassword = "correct horse battery";

// The two secret scalars of the vector, fed in through fixed_scalar in place of random ones.
// Without them the key-exchange messages would differ on each run and could not be compared with
// fixed text.
constexpr std::string_view kScalar1 =
    "b503249504a6737206a57cdc563c0ccea23f7c3c08dcfa391a32d3dc741e980e";
constexpr std::string_view kScalar2 =
    "6a4b5ca61d9fe9d9c7148596788b519c041694a1dfc9a7877d4368cb56af8801";
// Key-exchange messages as sent: one leading byte and 32 bytes of point. The viewer draws scalar 1
// and so sends message 1; the host draws scalar 2 and sends message 2.
constexpr std::string_view kVectorMessage1 =
    "53de08d6263bffcabffdd0963f1bc9d6db6f922ca04e586a6c190787e402ab6f97";
constexpr std::string_view kVectorMessage2 =
    "538c9037642cc55aba6c5d01301c883e20f01a213010778e93397df221f280be7f";
// The keys that both sides must reach, one per direction: h2v seals what the host sends, v2h what
// the viewer sends. A scripted side uses them directly instead of running the key exchange.
constexpr std::string_view kVectorH2v =
    "75ecf0e02a15e1b513de8281ce8ae6e1aff9b53f8c0c66ebe6c5bebe128f7b88";
constexpr std::string_view kVectorV2h =
    "fa278361336f5ba0a57b5e4a2c0f625958c4c1c06103ef4cabd45aa0ab265c5a";

// `text` must hold at least kPasswordSaltBytes characters, because that many are copied without
// looking at its length. The salts used here have exactly 16.
std::array<std::uint8_t, kPasswordSaltBytes> salt_of(std::string_view text) {
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  std::copy_n(text.begin(), salt.size(), salt.begin());
  return salt;
}

// Argon2id is slow under the sanitizers: the stored hashes are made once.
const PasswordHash& stored_password() {
  // Made on first use and then shared by each SecretTable, so a new fixture costs no further
  // hashing.
  static const PasswordHash hash = hash_with_salt(kPassword, salt_of("stored-salt-0001"));
  return hash;
}
// The digest of the right password under one salt, labelled with another.
const PasswordHash& stored_under_other_salt() {
  static const PasswordHash hash = [] {
    PasswordHash h = hash_with_salt(kPassword, salt_of("another-salt-002"));
    // The digest still belongs to another-salt-002. The host sends the label to the viewer, who
    // hashes the right password with it and gets a different digest, so the two sides don't reach
    // the same keys.
    h.salt = salt_of("stored-salt-0001");
    return h;
  }();
  return hash;
}

// Null when the host ended as Refused or Failed. The pointer leads into `result`, so that must be
// a named object that outlives its use.
const outcome::Attempted* attempted(const SignInOutcome& result) {
  return std::get_if<outcome::Attempted>(&result);
}

// The host's lookup, recording how it was called.
struct SecretTable {
  // Empty means that the host refuses this mode; the same goes for `password`.
  std::optional<Secret> code = secret::PairingCode{std::string(kCode)};
  std::optional<Secret> password = secret::Hashed{stored_password()};
  // One entry per lookup, in call order. It stays empty when the host gives up before it needs a
  // secret.
  std::vector<PairingMode> asked;

  SecretFor lookup() {
    // The returned function points back at this table, so the table must stay in place while an
    // exchange runs. It reads the entries when called, which lets a test change them up to that
    // moment.
    return [this](PairingMode mode) {
      asked.push_back(mode);
      // Returns a copy of the entry, so the table can answer the same mode again in a later
      // exchange.
      return mode == PairingMode::Code ? code : password;
    };
  }
};

// GoogleTest builds a new fixture for each test, so no sockets, recorded modes or changed secrets
// carry over from one test to the next.
class SignInTest : public testing::Test {
 protected:
  SignInTest() {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    // The socket type has no default constructor, so the members are optionals that are filled
    // here, once the pair is connected.
    viewer_end = std::move(viewer_socket);
    host_end = std::move(host_socket);
  }

  // Runs a real viewer and a real host against each other.
  std::pair<ViewerResult, SignInOutcome> sign_in(Secret viewer_secret,
                                                 std::uint32_t viewer_host_id = kHostId,
                                                 Ticket viewer_ticket = kTicket) {
    // Both sockets are moved out, so a second call needs new ones in viewer_end and host_end
    // first. Only the viewer's id and ticket can vary; the host uses kHostId and kTicket. The
    // results come back in argument order, viewer first.
    return runtime_testing::run_both(
        context,
        establish(runtime::make_tcp_transport(std::move(*viewer_end)), viewer_host_id,
                  viewer_ticket, std::move(viewer_secret)),
        establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                  secrets.lookup()));
  }

  // Declared before the sockets so that it is destroyed after them: a socket must not outlive the
  // context it runs on.
  asio::io_context context;
  std::optional<tcp::socket> viewer_end;
  std::optional<tcp::socket> host_end;
  SecretTable secrets;
};

void expect_error(const ViewerResult& result, const SessionError& expected) {
  // An expected that holds a value has no error to read, so the check stops here. ASSERT leaves
  // only this helper; the calling test goes on.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), expected) << result.error().message();
}

void expect_attempt(const SignInOutcome& result, PairingMode mode, const SessionError& expected) {
  const auto* attempt = attempted(result);
  // On failure the index tells which alternative the host ended with instead.
  ASSERT_NE(attempt, nullptr) << result.index();
  EXPECT_EQ(attempt->mode, mode);
  ASSERT_FALSE(attempt->result.has_value());
  EXPECT_EQ(attempt->result.error(), expected) << attempt->result.error().message();
}

const SessionError kWrongSecret{SessionError::WrongSecret{}};
const SessionError kNotAccepted{SessionError::NotAccepted{}};

TEST_F(SignInTest, CodeModeGivesAChannelWhoseNextRecordsAreNumberOne) {
  auto [viewer, host] = sign_in(secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  auto* attempt = std::get_if<outcome::Attempted>(&host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(attempt->mode, PairingMode::Code);
  ASSERT_TRUE(attempt->result.has_value()) << attempt->result.error().message();
  // Refers to the channel inside `host`, not to a copy, so `host` must stay alive while records
  // are exchanged.
  SecureChannel& host_channel = *attempt->result;
  EXPECT_EQ(secrets.asked, std::vector<PairingMode>{PairingMode::Code});
  // Each side has sent and read one sealed record, its own Confirm and the peer's, both numbered
  // 0. The next number is therefore 1 for all four counters.
  for (const std::uint64_t counter :
       {viewer->writer.counter(), viewer->reader.counter(), host_channel.writer.counter(),
        host_channel.reader.counter()}) {
    EXPECT_EQ(counter, 1u);
  }

  const proto::PeerMessage info = proto::peer::Info{{"PC", "windows", {}, 0}};
  const proto::PeerMessage ack = proto::peer::Ack{1};
  // Receiving has to run alongside sending, so both go to run_both. This first pair tests the
  // host-to-viewer key, the next one the viewer-to-host key.
  auto [sent, received] = runtime_testing::run_both(context, host_channel.writer.send_record(info),
                                                    viewer->reader.receive_record());
  ASSERT_TRUE(sent.has_value());
  // No error and no record are separate results: the first check rules out a failure, the second
  // an end of stream.
  ASSERT_TRUE(received.has_value() && received->has_value());
  EXPECT_EQ(**received, info);
  auto [sent_back, received_back] = runtime_testing::run_both(
      context, viewer->writer.send_record(ack), host_channel.reader.receive_record());
  ASSERT_TRUE(sent_back.has_value());
  ASSERT_TRUE(received_back.has_value() && received_back->has_value());
  EXPECT_EQ(**received_back, ack);
}

// Callers build secrets in place inside their own coroutines; g++ 12 must not
// destroy such a temporary twice (the secret types are not aggregates).
TEST_F(SignInTest, SecretsMadeInsideACoAwaitExpressionAreSafe) {
  auto viewer = [](tcp::socket socket) -> asio::awaitable<bool> {
    // The added empty string makes the argument a temporary built by concatenation. Together with
    // the secret it stays in the coroutine frame until the awaited exchange ends.
    const auto channel = co_await establish(runtime::make_tcp_transport(std::move(socket)), kHostId,
                                            kTicket, secret::PairingCode{std::string(kCode) + ""});
    co_return channel.has_value();
  };
  auto [viewer_ok, host] =
      runtime_testing::run_both(context, viewer(std::move(*viewer_end)),
                                establish(runtime::make_tcp_transport(std::move(*host_end)),
                                          kHostId, kTicket, secrets.lookup()));
  EXPECT_TRUE(viewer_ok);
  ASSERT_NE(attempted(host), nullptr);
  EXPECT_TRUE(attempted(host)->result.has_value());
}

TEST_F(SignInTest, PasswordModeGivesAChannel) {
  auto [viewer, host] = sign_in(secret::Typed{std::string(kPassword)});
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  const auto* attempt = attempted(host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(attempt->mode, PairingMode::Password);
  ASSERT_TRUE(attempt->result.has_value()) << attempt->result.error().message();
  // One lookup for Password and none for Code: the host takes the mode from the hello and doesn't
  // try the other.
  EXPECT_EQ(secrets.asked, std::vector<PairingMode>{PairingMode::Password});
  const SecureChannel& host_channel = *attempt->result;
  // Still 1 in password mode, because the salt travels as a plain frame ahead of the sealed
  // records and is not counted.
  for (const std::uint64_t counter :
       {viewer->writer.counter(), viewer->reader.counter(), host_channel.writer.counter(),
        host_channel.reader.counter()}) {
    EXPECT_EQ(counter, 1u);
  }
}

// A single disagreement between the two sides. Fields left out of a case keep the values the host
// uses, so just one thing is wrong at a time.
struct WrongSecretCase {
  std::string name;
  Secret viewer_secret;
  std::optional<Secret> host_password;  // replaces the stored password
  std::uint32_t viewer_host_id = kHostId;
  Ticket viewer_ticket = kTicket;
};

class WrongSecretTest : public SignInTest, public testing::WithParamInterface<WrongSecretCase> {};

TEST_P(WrongSecretTest, BothSidesReportAWrongSecret) {
  const auto& param = GetParam();
  if (param.host_password) {
    // The lookup reads the table when the host calls it, so this must come before sign_in.
    secrets.password = *param.host_password;
  }
  auto [viewer, host] = sign_in(param.viewer_secret, param.viewer_host_id, param.viewer_ticket);
  // The viewer gets the same error whatever differs: code, password, host id or ticket. Neither
  // side can tell which of them was wrong.
  expect_error(viewer, kWrongSecret);
  const PairingMode mode = std::holds_alternative<secret::PairingCode>(param.viewer_secret)
                               ? PairingMode::Code
                               : PairingMode::Password;
  expect_attempt(host, mode, kWrongSecret);
  EXPECT_EQ(kWrongSecret.message(), "wrong code or password");
}

// OtherCode differs from kCode in its last character only. The host id and ticket cases use the
// right secret but another identity, so the derived keys differ and the Confirm doesn't open.
// DigestOfAnotherSalt is the one case that changes the host's side.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, WrongSecretTest,
    testing::Values(WrongSecretCase{"OtherCode", secret::PairingCode{"ABCD2346"}, std::nullopt},
                    WrongSecretCase{"OtherPassword", secret::Typed{"correct horse battery!"},
                                    std::nullopt},
                    WrongSecretCase{"DigestOfAnotherSalt", secret::Typed{std::string(kPassword)},
                                    Secret{secret::Hashed{stored_under_other_salt()}}},
                    WrongSecretCase{"OtherHostId", secret::PairingCode{std::string(kCode)},
                                    std::nullopt, kHostId + 1},
                    WrongSecretCase{"OtherTicket", secret::PairingCode{std::string(kCode)},
                                    std::nullopt, kHostId, kOtherTicket},
                    WrongSecretCase{"OtherTicketPassword", secret::Typed{std::string(kPassword)},
                                    std::nullopt, kHostId, kOtherTicket}),
    [](const auto& test) { return test.param.name; });

TEST_F(SignInTest, RefusedPasswordModeIsNotAcceptedAndNothingIsSent) {
  // With an empty entry the lookup answers but gives no secret, so the outcome is Refused and
  // carries the mode; there is no attempt to report.
  secrets.password.reset();
  auto [viewer, host] = sign_in(secret::Typed{std::string(kPassword)});
  expect_error(viewer, kNotAccepted);
  EXPECT_EQ(kNotAccepted.message(), "the other side did not accept this sign-in");
  ASSERT_TRUE(std::holds_alternative<outcome::Refused>(host));
  EXPECT_EQ(std::get<outcome::Refused>(host).mode, PairingMode::Password);
  EXPECT_EQ(secrets.asked, std::vector<PairingMode>{PairingMode::Password});
}

// A lookup whose state cannot be read ends the exchange before a secret is
// chosen: nothing is sent, so the viewer reads a clean end.
TEST_F(SignInTest, UnreadableSecretStateFailsAsClosed) {
  bool asked = false;
  auto [viewer, host] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                secret::PairingCode{std::string(kCode)}),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                [&asked](PairingMode) -> SecretLookup {
                  asked = true;
                  return std::unexpected(SecretLookupFailed{});
                }));
  EXPECT_TRUE(asked);
  expect_error(viewer, kNotAccepted);
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(host)) << host.index();
  // The failed lookup is reported as Closed, without a mode, so a caller can't mistake it for a
  // refusal or a wrong guess.
  EXPECT_EQ(std::get<outcome::Failed>(host).error, SessionError{SessionError::Closed{}});
}

// The viewer's key-exchange message is already waiting, unread, when the host
// refuses: the host must still end with a clean end of stream, not a reset.
TEST_F(SignInTest, RefusalWithUnreadInputStillEndsCleanly) {
  // The order in which the viewer's message and the host's close arrive is up to timing; 20 rounds
  // give the unread-input case many chances to occur.
  for (int round = 0; round < 20; ++round) {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    viewer_end = std::move(viewer_socket);
    host_end = std::move(host_socket);
    // Needed before the first round and harmless afterwards: nothing fills the entry again.
    secrets.code.reset();
    auto [viewer, host] = sign_in(secret::PairingCode{std::string(kCode)});
    expect_error(viewer, kNotAccepted);
    ASSERT_TRUE(std::holds_alternative<outcome::Refused>(host));
  }
}

// Raw frames on a transport, for playing one side by hand.
asio::awaitable<void> send_frame(runtime::Transport& end, std::vector<std::uint8_t> body) {
  const auto sent = co_await proto::write_frame(end, body);
  // EXPECT and not ASSERT: ASSERT contains a plain return, which a coroutine does not allow.
  EXPECT_TRUE(sent.has_value());
}

// Gives the body of a frame, or nothing at a clean end of stream. A read error also gives nothing
// but fails the test, so a loop on this function stops in either case.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> next_frame(runtime::Transport& end) {
  auto frame = co_await proto::read_frame(end);
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  co_return frame ? std::move(*frame) : std::nullopt;
}

// For version 1 in code mode the body is 01 01 00: the message type, the version, then the mode.
// Taking the version as a parameter lets a test send one that the host does not know.
std::vector<std::uint8_t> hello_body(std::uint8_t version, PairingMode mode) {
  return *proto::encode_message(proto::SignInHello{version, mode});
}

TEST_F(SignInTest, UnknownSignInVersionIsNotAcceptedAndUnsupported) {
  // The viewer of a later release: its hello says version 2, then it goes on
  // exactly as the viewer's own exchange does after its hello.
  auto viewer = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<ViewerResult> {
    co_await send_frame(*end, hello_body(2, PairingMode::Code));
    // Built by hand because establish would send a hello of its own. From here the viewer runs the
    // real handshake, so its error is the one a real viewer would report.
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
  EXPECT_EQ(error, SessionError{SessionError::UnsupportedVersion{2}});
  EXPECT_EQ(error.message(), "sign-in version 2 is not supported");
  // The version is checked before the lookup, so an unknown one never reaches a secret and cannot
  // count as an attempt.
  EXPECT_TRUE(secrets.asked.empty());
}

TEST_F(SignInTest, HostFailsBeforeChoosingASecret) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> frames;
    std::string message;
  };
  // In order: a close with no frame, a frame with an empty body, a hello whose mode byte is 2, and
  // the valid three-byte hello followed by one byte too many. Each is reported with its own
  // message.
  const std::vector<Case> cases = {
      {{}, "the other side closed the connection"},
      {{{}}, "empty message"},
      {{{1, 1, 2}},
       "malformed message: " + proto::BodyError(proto::BodyError::InvalidValue).message()},
      {{{1, 1, 0, 0}}, "malformed message: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    auto viewer = [](std::shared_ptr<runtime::Transport> end,
                     std::vector<std::vector<std::uint8_t>> frames) -> asio::awaitable<int> {
      // With no frames the loop does nothing and the close is all the host sees, which is the
      // first case.
      for (auto& frame : frames) {
        co_await send_frame(*end, frame);
      }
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
  // The table is shared by all the cases, so this one check shows that none of them led to a
  // lookup.
  EXPECT_TRUE(secrets.asked.empty());
}

TEST_F(SignInTest, MisusedSecretsEndWithoutAHandshake) {
  // Hashed is for the host's store only. The viewer stops at once with UnexpectedMessage and sends
  // no hello.
  auto [viewer, host] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                Secret{secret::Hashed{stored_password()}}),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  expect_error(viewer, SessionError{SessionError::UnexpectedMessage{}});
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(host));  // the viewer sent nothing

  auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
  // A typed password is no valid answer for Code mode. The host had been given a secret, so it
  // reports an attempt with an error rather than a refusal; the viewer is told only that the
  // sign-in wasn't accepted.
  secrets.code = secret::Typed{"a typed password"};
  auto [viewer2, host2] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(viewer_socket)), kHostId, kTicket,
                secret::PairingCode{std::string(kCode)}),
      establish(runtime::make_tcp_transport(std::move(host_socket)), kHostId, kTicket,
                secrets.lookup()));
  expect_error(viewer2, kNotAccepted);
  expect_attempt(host2, PairingMode::Code, SessionError{SessionError::UnexpectedMessage{}});
}

// The viewer's whole exchange on the wire, byte for byte, against vector D of
// the key exchange (the viewer draws scalar 1, the scripted host scalar 2).
TEST_F(SignInTest, ViewerSpeaksTheWireFormat) {
  auto host = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<std::string> {
    std::string log;
    // The reads must follow the order in which the viewer sends: its hello, then its key-exchange
    // message without waiting for an answer.
    const auto hello = co_await next_frame(*end);
    log += "hello " + to_hex(*hello) + "\n";
    const auto message = co_await next_frame(*end);
    log += "spake " + to_hex(*message) + "\n";
    co_await send_frame(*end, from_hex(kVectorMessage2));
    // The host's Confirm is sealed as record 0 under the host-to-viewer key. The viewer accepts it
    // only if it derived that same key from message 2.
    co_await send_frame(
        *end, session_testing::seal_body(
                  from_hex(kVectorH2v), 0,
                  *proto::encode_message(proto::PeerMessage{proto::peer::Confirm{Role::Host}})));
    const auto confirm = co_await next_frame(*end);
    const auto opened = session_testing::open_body(from_hex(kVectorV2h), 0, *confirm);
    // A Confirm sealed with another key or record number doesn't open, and the log then says
    // "unopened" instead of showing bytes.
    log += "confirm " + (opened ? to_hex(*opened) : std::string("unopened")) + "\n";
    co_return log;
  };
  auto [viewer, log] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                secret::PairingCode{std::string(kCode)}, session_testing::fixed_scalar(kScalar1)),
      host(runtime::make_tcp_transport(std::move(*host_end))));
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  // The Confirm's last byte names the sender: 01 for the viewer here, 00 for the host in the next
  // test.
  EXPECT_EQ(log, "hello 010100\nspake " + std::string(kVectorMessage1) + "\nconfirm 010001\n");
}

TEST_F(SignInTest, HostSpeaksTheWireFormat) {
  auto viewer = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<std::string> {
    std::string log;
    // Both viewer frames go out before anything is read; the host's two answers are then read in
    // order.
    co_await send_frame(*end, hello_body(1, PairingMode::Code));
    co_await send_frame(*end, from_hex(kVectorMessage1));
    const auto message = co_await next_frame(*end);
    log += "spake " + to_hex(*message) + "\n";
    // The host sends its Confirm without waiting for the viewer's. A script that waited for it
    // only after sending its own would not show this order.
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
    // Byte 0 of the frame is the message type, 01, and the salt follows it. The span points into
    // salt_frame, which must stay alive while it is used.
    const std::span<const std::uint8_t, kPasswordSaltBytes> salt(salt_frame->data() + 1,
                                                                 kPasswordSaltBytes);
    // The prefix has 34 characters, and ticket and salt add 16 bytes each, so the size is 34 + 16
    // + 16 = 66. The parts must stand in this order, as both sides derive their keys from the same
    // bytes.
    auto identity = bytes_of("qernoremote/v2|password|123456789|");
    identity.insert(identity.end(), kTicket.begin(), kTicket.end());
    identity.insert(identity.end(), salt.begin(), salt.end());
    log += "identity " + std::to_string(identity.size()) + "\n";
    // The viewer hashes the typed password with the salt it was sent. This matches the host's
    // stored digest only when that salt is the one the digest was made with.
    const PasswordHash digest = hash_with_salt(kPassword, salt);
    // In password mode the digest, not the text, is the secret put into the key exchange. The
    // scalar is random, so this test compares the opened Confirm and not the messages.
    auto side = detail::Spake2::start(digest.hash, identity, os_random);
    co_await send_frame(*end, {side->message().begin(), side->message().end()});
    const auto host_message = co_await next_frame(*end);
    const auto shared = side->finish(*host_message);
    std::array<std::uint8_t, 32> h2v{};
    std::array<std::uint8_t, 32> v2h{};
    // Identity and shared secret are the same for both keys; only the label differs. Swapping the
    // labels would leave each side unable to open the other's records.
    detail::hkdf_sha256(identity, shared->bytes(), bytes_of("h2v"), h2v);
    detail::hkdf_sha256(identity, shared->bytes(), bytes_of("v2h"), v2h);
    const auto confirm = co_await next_frame(*end);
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

TEST_F(SignInTest, MalformedKeyExchangeMessageIsAKeyExchangeFailure) {
  const auto good = from_hex(kVectorMessage2);
  // Five bad variants of message 2: one byte short, one byte long, two with another first byte,
  // and one with the right length and first byte but other bytes after it. All must give the same
  // error.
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
      // Hello and key-exchange message are read first, so the bad reply arrives at the point where
      // the viewer expects the host's message.
      co_await next_frame(*end);
      co_await next_frame(*end);
      co_await send_frame(*end, body);
      // Calls read_frame directly because next_frame would fail the test on a read error, and how
      // the viewer's close shows up here doesn't matter.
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
  // The hello is read only to get past it; the tests that use this host sign in with a code.
  co_await next_frame(*end);
  const auto viewer_message = co_await next_frame(*end);
  // Must be built from the same mode, host id and ticket as the viewer's, or the key below would
  // differ and the viewer would report a wrong secret instead.
  auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
  auto side = detail::Spake2::start(bytes_of(kCode), identity, os_random);
  co_await send_frame(*end, {side->message().begin(), side->message().end()});
  const auto shared = side->finish(*viewer_message);
  std::array<std::uint8_t, 32> h2v{};
  detail::hkdf_sha256(identity, shared->bytes(), bytes_of("h2v"), h2v);
  if (first) {
    // Properly sealed with the right key and number, so the viewer can open it and has to judge
    // the message by its content.
    co_await send_frame(*end, session_testing::seal_body(h2v, 0, *proto::encode_message(*first)));
  }
  // Ends the stream in all cases. With no first message this close is what the viewer gets in
  // place of a Confirm.
  end->close();
  co_return 0;
}

TEST_F(SignInTest, ViewerRefusesAnythingButTheHostsConfirm) {
  struct Case {
    std::optional<proto::PeerMessage> first;
    SessionError expected;
  };
  // A valid message of another kind and a Confirm that carries the viewer's own role are both
  // unexpected: the viewer doesn't accept its own role sent back to it. A plain close is reported
  // as Closed, because nothing arrived that failed to open.
  const std::vector<Case> cases = {
      {proto::peer::Info{{"PC", "windows", {}, 0}},
       SessionError{SessionError::UnexpectedMessage{}}},
      {proto::peer::Confirm{Role::Viewer}, SessionError{SessionError::UnexpectedMessage{}}},
      {std::nullopt, SessionError{SessionError::Closed{}}},
  };
  // Each case needs its own connection, as an exchange uses up both sockets.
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

// The two ways a viewer could test a guess without the attempt being counted
// as a wrong secret. Each must cost an attempt, right guess or not.
class GuessOracleTest : public SignInTest, public testing::WithParamInterface<std::string> {};

// Oracle 1: read the host's Confirm, check the guess against it, hang up.
TEST_P(GuessOracleTest, HangingUpAfterTheHostsConfirmCountsAsAWrongSecret) {
  const std::string guess = GetParam();
  auto viewer = [](std::shared_ptr<runtime::Transport> end,
                   std::string code) -> asio::awaitable<bool> {
    co_await send_frame(*end, hello_body(1, PairingMode::Code));
    const auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
    auto side = detail::Spake2::start(bytes_of(code), identity, os_random);
    co_await send_frame(*end, {side->message().begin(), side->message().end()});
    const auto host_message = co_await next_frame(*end);
    const auto confirm = co_await next_frame(*end);
    // Finishing the key exchange works for a wrong guess too; it just yields another shared
    // secret. Only opening the Confirm shows whether the guess was right.
    const auto shared = side->finish(*host_message);
    std::array<std::uint8_t, 32> h2v{};
    detail::hkdf_sha256(identity, shared->bytes(), bytes_of("h2v"), h2v);
    // The viewer leaves without sending its own Confirm. The host sees a closed connection after
    // it has read the viewer's message, and must count that as a wrong secret.
    end->close();
    co_return session_testing::open_body(h2v, 0, *confirm).has_value();
  };
  auto [guess_was_right, host] = runtime_testing::run_both(
      context, viewer(runtime::make_tcp_transport(std::move(*viewer_end)), guess),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  EXPECT_EQ(guess_was_right, guess == kCode);             // the oracle is real...
  expect_attempt(host, PairingMode::Code, kWrongSecret);  // ...but the guess is counted
}

// Oracle 2: send pw*S for the guessed pw; the host's point checks refuse the
// identity result exactly when the guess is right.
TEST_P(GuessOracleTest, ACraftedMessageCountsAsAWrongSecret) {
  const std::string guess = GetParam();
  auto viewer = [](std::shared_ptr<runtime::Transport> end,
                   std::string code) -> asio::awaitable<int> {
    co_await send_frame(*end, hello_body(1, PairingMode::Code));
    const auto pw = detail::password_scalar(bytes_of(code));
    // 33 bytes, all set to the side byte. The multiplication below overwrites the last 32 with the
    // point, which leaves the side byte in front.
    std::vector<std::uint8_t> crafted(33, detail::kSpakeSymmetricSide);
    // The scalar must be used exactly as it is. The clamping variant of this libsodium call would
    // change some of its bits, and the product would no longer be pw*S. The call returns 0 on
    // success.
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(crafted.data() + 1, pw.data(),
                                                detail::kSymmetricElement.data()),
              0);
    co_await send_frame(*end, crafted);
    // The host's message, then its Confirm (wrong guess) or the end (right
    // guess): either tells the guess apart. Then hang up.
    co_await next_frame(*end);
    // May come back empty without failing the test, since next_frame treats a clean end as a
    // normal result. That is what happens for the right guess.
    co_await next_frame(*end);
    end->close();
    co_return 0;
  };
  auto [ignored, host] = runtime_testing::run_both(
      context, viewer(runtime::make_tcp_transport(std::move(*viewer_end)), guess),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  expect_attempt(host, PairingMode::Code, kWrongSecret);
}

// The first guess equals kCode and the second differs in its last character, so each test runs
// once with a right and once with a wrong guess.
INSTANTIATE_TEST_SUITE_P(Guesses, GuessOracleTest, testing::Values("ABCD2345", "ABCD2346"));

// The counterpart of the two tests above: the host has chosen its secret, so there is an attempt,
// but without a key-exchange message from the viewer no guess was put to it.
TEST_F(SignInTest, HangingUpBeforeTheKeyExchangeMessageIsNotAGuess) {
  auto viewer = [](std::shared_ptr<runtime::Transport> end) -> asio::awaitable<int> {
    co_await send_frame(*end, hello_body(1, PairingMode::Code));
    end->close();
    co_return 0;
  };
  auto [ignored, host] = runtime_testing::run_both(
      context, viewer(runtime::make_tcp_transport(std::move(*viewer_end))),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  const auto* attempt = attempted(host);
  ASSERT_NE(attempt, nullptr);
  ASSERT_FALSE(attempt->result.has_value());
  // Closed, or a reset if the host's own message met the closed socket.
  EXPECT_FALSE(attempt->result.error().is<SessionError::WrongSecret>())
      << attempt->result.error().message();
}

TEST(PairingModeNameTest, ShowsEachMode) {
  EXPECT_EQ(pairing_mode_name(PairingMode::Code), "Code");
  EXPECT_EQ(pairing_mode_name(PairingMode::Password), "Password");
}

TEST(SpakeIdentityTest, NamesModeHostAndTicket) {
  const auto code = spake_identity(PairingMode::Code, kHostId, kTicket);
  // The readable part has 30 characters for a nine-digit host id, and the 16 raw ticket bytes
  // bring it to 46. In password mode the longer name makes the readable part 34, and the salt is
  // not added by this function.
  EXPECT_EQ(code.size(), 46u);
  EXPECT_EQ(std::string(code.begin(), code.begin() + 30), "qernoremote/v2|code|123456789|");
  EXPECT_TRUE(std::equal(kTicket.begin(), kTicket.end(), code.end() - 16));
  const auto password = spake_identity(PairingMode::Password, 100000000, kTicket);
  EXPECT_EQ(std::string(password.begin(), password.end() - 16),
            "qernoremote/v2|password|100000000|");
}

// How far a hand-played viewer gets before it stops answering.
enum class ViewerStage {
  Silent,        // sends nothing
  Hello,         // sends its hello, reads the host's key-exchange message
  KeyExchanged,  // also sends its own key-exchange message, reads the host's Confirm
};

// `reached` is a reference into the test and must outlive the coroutine. It turns true once the
// viewer has done all the steps of its stage and only waits.
asio::awaitable<void> viewer_until(std::shared_ptr<runtime::Transport> end, ViewerStage stage,
                                   bool& reached) {
  if (stage != ViewerStage::Silent) {
    co_await send_frame(*end, hello_body(proto::SIGN_IN_VERSION, PairingMode::Code));
    co_await next_frame(*end);  // the host's key-exchange message: it chose the code
  }
  if (stage == ViewerStage::KeyExchanged) {
    const auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
    auto side = detail::Spake2::start(bytes_of(kCode), identity, os_random);
    co_await send_frame(*end, {side->message().begin(), side->message().end()});
    co_await next_frame(*end);  // the host's Confirm: it has read our message
  }
  reached = true;
  // Sends nothing more but keeps reading, so the coroutine ends by itself when the host closes.
  // Without this the final run of the context would not return.
  while (co_await next_frame(*end)) {
  }
}

// The host's own deadline decides by where it falls: once the viewer's
// key-exchange message was read the attempt counts as a wrong guess, even
// though the right code was used and the viewer merely stopped.
TEST_F(SignInTest, HostDeadlineCountsTheGuessOnceTheViewersMessageWasRead) {
  struct Case {
    const char* name;
    ViewerStage stage;
    bool attempted;
    SessionError expected;
  };
  // The lookup decides whether there is an attempt at all, and the viewer's key-exchange message
  // decides how it ends. So the same limit gives Failed with a timeout, an attempt with a timeout,
  // or an attempt with a wrong secret.
  const std::vector<Case> cases = {
      {"silent viewer", ViewerStage::Silent, false, SessionError::timeout()},
      {"after the hello", ViewerStage::Hello, true, SessionError::timeout()},
      {"after the key exchange", ViewerStage::KeyExchanged, true, kWrongSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    auto [viewer_end_pipe, host_end_pipe] = make_memory_transport_pair(context.get_executor());
    std::optional<SignInOutcome> host;
    bool reached = false;
    // Set before the host starts, 10 seconds from the clock's current time. The clock moves only
    // when the test advances it, so no real waiting is involved.
    const auto deadline = runtime::Deadline::after(clock, std::chrono::seconds(10));
    asio::co_spawn(context, establish(host_end_pipe, kHostId, kTicket, secrets.lookup(), deadline),
                   [&host](std::exception_ptr error, SignInOutcome ended) {
                     ASSERT_FALSE(error);
                     host = std::move(ended);
                   });
    asio::co_spawn(context, viewer_until(viewer_end_pipe, c.stage, reached), asio::detached);
    // Drops the test's own hold on the host's end, so that it doesn't keep that end alive after
    // the host's exchange is over.
    host_end_pipe.reset();
    // A context that has run out of work stays stopped, and the previous case left it so. Without
    // the restart, poll would return at once and nothing would run.
    context.restart();
    // Runs whatever is ready and returns instead of blocking, which leaves both sides waiting at
    // the chosen stage. The check of `reached` confirms that before the clock moves.
    context.poll();
    ASSERT_TRUE(reached);
    // 9 of the 10 seconds: the host must still be waiting. One more second below brings the clock
    // exactly to the limit, and that is enough to end it.
    clock.advance(std::chrono::seconds(9));
    context.poll();
    EXPECT_FALSE(host.has_value());  // not before the limit
    clock.advance(std::chrono::seconds(1));
    context.run();  // the viewer reads the end of stream, then all is done
    ASSERT_TRUE(host.has_value());
    if (c.attempted) {
      expect_attempt(*host, PairingMode::Code, c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<outcome::Failed>(*host));
      EXPECT_EQ(std::get<outcome::Failed>(*host).error, c.expected);
    }
  }
  EXPECT_EQ(SessionError::timeout().message(), "the time limit passed");
}

// With a deadline that does not pass, the exchange is the same as without.
TEST_F(SignInTest, HostDeadlineThatDoesNotPassChangesNothing) {
  // Never advanced, so the limit can't pass however long the real exchange takes.
  runtime::ManualClock clock;
  auto [viewer, host] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                secret::PairingCode{std::string(kCode)}),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup(), runtime::Deadline::after(clock, std::chrono::seconds(10))));
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  const auto* attempt = attempted(host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->result.has_value());
}

// A transport that moves the clock on as the host finishes reading `bytes`
// bytes, before the host sees them: the limit passes right after the read.
class AdvanceClockAfterReading final : public runtime::Transport {
 public:
  AdvanceClockAfterReading(std::shared_ptr<runtime::Transport> inner, runtime::ManualClock& clock,
                           std::size_t bytes, runtime::Clock::duration step)
      : inner_(std::move(inner)), clock_(clock), bytes_(bytes), step_(step) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }

 protected:
  void start_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    // The callback uses this object's members, so the wrapper must stay alive until the read has
    // completed.
    inner_->async_read_some(buffer, [this, handler = std::move(handler)](
                                        boost::system::error_code error, std::size_t n) mutable {
      read_ += n;
      // Compared with >= because one read can carry the total past the mark; the flag keeps later
      // reads from moving the clock again.
      if (!advanced_ && read_ >= bytes_) {
        advanced_ = true;
        clock_.advance(step_);
      }
      // Called after the clock has moved, so the limit has already passed when the host gets to
      // see these bytes.
      std::move(handler)(error, n);
    });
  }
  void start_write_some(const WriteBuffers& buffers, IoHandler handler) override {
    inner_->async_write_some(buffers, std::move(handler));
  }

 private:
  std::shared_ptr<runtime::Transport> inner_;
  // Held by reference: the clock must outlive this transport.
  runtime::ManualClock& clock_;
  std::size_t bytes_;
  runtime::Clock::duration step_;
  std::size_t read_ = 0;
  bool advanced_ = false;
};

// The limit passing just as the viewer's key-exchange message has been
// read, while the host is still answering it, counts the guess as well.
TEST_F(SignInTest, HostDeadlinePassingRightAfterTheViewersMessageCountsTheGuess) {
  runtime::ManualClock clock;
  auto [viewer_end_pipe, host_end_pipe] = make_memory_transport_pair(context.get_executor());
  const auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
  // Made here and not inside the viewer's coroutine, because the length of its message is needed
  // to work out where the clock must move.
  auto side = detail::Spake2::start(bytes_of(kCode), identity, os_random);
  ASSERT_TRUE(side);
  const std::vector<std::uint8_t> hello = hello_body(proto::SIGN_IN_VERSION, PairingMode::Code);
  const std::vector<std::uint8_t> message(side->message().begin(), side->message().end());
  // The hello's frame and the key-exchange message's frame.
  const std::size_t viewer_bytes = 2 * proto::kFramePrefixBytes + hello.size() + message.size();
  auto host_side = std::make_shared<AdvanceClockAfterReading>(host_end_pipe, clock, viewer_bytes,
                                                              std::chrono::seconds(10));
  host_end_pipe.reset();
  auto viewer = [](std::shared_ptr<runtime::Transport> end, std::vector<std::uint8_t> first,
                   std::vector<std::uint8_t> second) -> asio::awaitable<void> {
    co_await send_frame(*end, first);
    co_await send_frame(*end, second);
    // Reads and drops whatever the host still sends, until the stream ends, so that the viewer
    // finishes and the context can run out of work.
    while (co_await next_frame(*end)) {
    }
  };
  std::optional<SignInOutcome> host;
  const auto deadline = runtime::Deadline::after(clock, std::chrono::seconds(10));
  asio::co_spawn(context, establish(host_side, kHostId, kTicket, secrets.lookup(), deadline),
                 [&host](std::exception_ptr error, SignInOutcome ended) {
                   ASSERT_FALSE(error);
                   host = std::move(ended);
                 });
  asio::co_spawn(context, viewer(viewer_end_pipe, hello, message), asio::detached);
  // The coroutine holds its own reference by now. Letting go here, as with host_end_pipe above,
  // means that nothing in the test keeps the host's end open.
  host_side.reset();
  context.restart();
  // One run is enough: the clock is moved from within a read, by 10 seconds, which is exactly the
  // limit.
  context.run();
  ASSERT_TRUE(host.has_value());
  expect_attempt(*host, PairingMode::Code, kWrongSecret);
}

// True when `text`, or all of it but its first character (which an emptied
// string overwrites with its terminator), appears anywhere in `bytes`.
bool holds_text(std::span<const std::uint8_t> bytes, std::string_view text) {
  // Looking for the tail also finds the whole text. An empty `text` would throw here, and one of a
  // single character would match anything, so callers must pass at least two.
  const std::string_view tail = text.substr(1);
  return std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()) != bytes.end();
}

// The typed code and password leave none of their characters behind, in the
// object moved from (a short text lives inside the string object) or in the
// storage of one that died.
template <class SecretText>
void expect_text_wiped(std::string_view text, std::string SecretText::*field) {
  // Zeroed bytes with the alignment of the secret type. The array stays alive when the object in
  // it is gone, so its bytes can be searched at each stage.
  alignas(SecretText) std::array<std::uint8_t, sizeof(SecretText)> storage{};
  auto* source = new (storage.data()) SecretText(std::string(text));
  // Confirms that the characters sit inside the object before any check that they are gone. Text
  // too long for the string's own buffer would fail here, as the array would hold only a pointer
  // to it.
  ASSERT_TRUE(holds_text(storage, text));
  SecretText moved(std::move(*source));
  EXPECT_EQ(moved.*field, text);
  EXPECT_FALSE(holds_text(storage, text));
  // Frees the storage for the second object. The destructor is called by hand because placement
  // new has no matching delete.
  std::destroy_at(source);

  // The second round leaves out the move, so it is the destructor alone that must clear the
  // characters.
  auto* holder = new (storage.data()) SecretText(std::string(text));
  std::destroy_at(holder);
  EXPECT_FALSE(holds_text(storage, text));
}

// Implicit copies are ruled out for all three types, so a secret can't be duplicated just by
// passing it by value; the copy has to be written out.
static_assert(!std::is_convertible_v<const secret::PairingCode&, secret::PairingCode>);
static_assert(!std::is_convertible_v<const secret::Typed&, secret::Typed>);
static_assert(!std::is_convertible_v<const secret::Hashed&, secret::Hashed>);

TEST(SecretTextTest, MovedFromAndDeadSecretsKeepNoCharacters) {
  // Both texts, of 8 and 9 characters, fit inside the string object, as expect_text_wiped needs.
  expect_text_wiped<secret::PairingCode>(kCode, &secret::PairingCode::code);
  expect_text_wiped<secret::Typed>("pass word", &secret::Typed::password);
}

}  // namespace
}  // namespace qerno::session
