// The sign-in exchange end to end in each mode: the channel it gives, the
// wrong secrets and refusals both sides report, and the secrets themselves.
#include "qerno/session/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "qerno/proto/envelope.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"

#include "sign_in_fixture.h"

namespace qerno::session {
namespace {

using namespace sign_in_testing;

// Each byte differs from kTicket's at the same position, since position i holds 15 - i. Only the
// viewer is given it; the host keeps kTicket.
constexpr Ticket kOtherTicket = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

// The digest of the right password under one salt, labelled with another.
const PasswordHash& stored_under_other_salt() {
  // The lambda runs once, on the first call, so the slow hash is computed a single time and the
  // returned reference stays good for the rest of the run.
  static const PasswordHash hash = [] {
    PasswordHash h = hash_with_salt(kPassword, salt_of("another-salt-002"));
    // Only the label changes. A viewer told to use stored-salt-0001 therefore derives another
    // digest than the one kept here, even from the right password.
    h.salt = salt_of("stored-salt-0001");
    return h;
  }();
  return hash;
}

TEST_F(SignInTest, CodeModeGivesAChannelWhoseNextRecordsAreNumberOne) {
  auto [viewer, host] = sign_in(secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  // Taken as a pointer to non-const, unlike what attempted() returns, because the host's writer
  // and reader are used again below to exchange records.
  auto* attempt = std::get_if<outcome::Attempted>(&host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(attempt->mode, PairingMode::Code);
  ASSERT_TRUE(attempt->result.has_value()) << attempt->result.error().message();
  SecureChannel& host_channel = *attempt->result;
  // The comparison covers the length too: the host looked up one secret, once, and for the mode
  // the viewer named.
  EXPECT_EQ(secrets.asked, std::vector<PairingMode>{PairingMode::Code});
  // Record 0 of each direction went to that side's Confirm, so both writers and both readers must
  // stand at 1. A pair that disagreed could not open the records sent next.
  for (const std::uint64_t counter :
       {viewer->writer.counter(), viewer->reader.counter(), host_channel.writer.counter(),
        host_channel.reader.counter()}) {
    EXPECT_EQ(counter, 1u);
  }

  const proto::PeerMessage info = proto::peer::Info{{"PC", "windows", {}, 0}};
  const proto::PeerMessage ack = proto::peer::Ack{1};
  // Sender and receiver run together on the one context. The host sends first here, and the second
  // exchange goes the other way, so both directional keys are tried.
  auto [sent, received] = runtime_testing::run_both(context, host_channel.writer.send_record(info),
                                                    viewer->reader.receive_record());
  ASSERT_TRUE(sent.has_value());
  // There are two layers to check: the outer one fails on an error, the inner one is empty when no
  // record came. Hence the double dereference below.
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
  // The lambda captures nothing and takes the socket by value, so the coroutine frame owns what it
  // needs across each suspension.
  auto viewer = [](tcp::socket socket) -> asio::awaitable<bool> {
    // The secret is built from a temporary string within the co_await expression itself, so it
    // lives in the coroutine frame while the exchange is suspended. Moving it to a named variable
    // would stop testing that case.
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
  EXPECT_EQ(secrets.asked, std::vector<PairingMode>{PairingMode::Password});
  const SecureChannel& host_channel = *attempt->result;
  // The counters match those of code mode although the host also sends a salt: that frame goes out
  // unsealed and uses up no record number.
  for (const std::uint64_t counter :
       {viewer->writer.counter(), viewer->reader.counter(), host_channel.writer.counter(),
        host_channel.reader.counter()}) {
    EXPECT_EQ(counter, 1u);
  }
}

// One way for the two sides to disagree. The defaults equal the host's own values, so a case
// spells out just the part that differs.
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
    secrets.password = *param.host_password;
  }
  auto [viewer, host] = sign_in(param.viewer_secret, param.viewer_host_id, param.viewer_ticket);
  expect_error(viewer, kWrongSecret);
  // The mode the host must report follows from the kind of secret the viewer holds: a pairing code
  // means Code, anything else means Password.
  const PairingMode mode = std::holds_alternative<secret::PairingCode>(param.viewer_secret)
                               ? PairingMode::Code
                               : PairingMode::Password;
  expect_attempt(host, mode, kWrongSecret);
  EXPECT_EQ(kWrongSecret.message(), "wrong code or password");
}

// Each case changes one input of the key exchange. Host id and ticket are part of the identity the
// keys are derived from, so the right code with host id 123456790 in place of 123456789 fails just
// as a wrong code does. The last lambda supplies the test names, which must be unique and made of
// letters, digits or underscores.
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
  // An empty entry is how the lookup says that a mode is not offered. The single entry expected in
  // `asked` also shows that the host does not go on to try the code.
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
  EXPECT_EQ(std::get<outcome::Failed>(host).error, SessionError{SessionError::Closed{}});
}

// The viewer's key-exchange message is already waiting, unread, when the host
// refuses: the host must still end with a clean end of stream, not a reset.
TEST_F(SignInTest, RefusalWithUnreadInputStillEndsCleanly) {
  // Whether the viewer's message arrives before the host closes is a matter of timing, so one pass
  // could miss the case; the exchange is repeated 20 times.
  for (int round = 0; round < 20; ++round) {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    // sign_in moves both sockets away, so each round has to put a fresh pair in place before
    // calling it.
    viewer_end = std::move(viewer_socket);
    host_end = std::move(host_socket);
    secrets.code.reset();
    auto [viewer, host] = sign_in(secret::PairingCode{std::string(kCode)});
    expect_error(viewer, kNotAccepted);
    ASSERT_TRUE(std::holds_alternative<outcome::Refused>(host));
  }
}

TEST_F(SignInTest, MisusedSecretsEndWithoutAHandshake) {
  // A viewer must hold what the user typed; a stored hash ends its side before the hello. The host
  // is then left without a first frame, and fails without having looked up a secret.
  auto [viewer, host] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                Secret{secret::Hashed{stored_password()}}),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup()));
  expect_error(viewer, SessionError{SessionError::UnexpectedMessage{}});
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(host));  // the viewer sent nothing

  auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
  // The host's table now answers Code mode with the wrong kind of secret. As the lookup did give
  // one, the outcome is Attempted with an error, not Refused, while the viewer sees the same
  // NotAccepted as for a refusal.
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

TEST(PairingModeNameTest, ShowsEachMode) {
  EXPECT_EQ(pairing_mode_name(PairingMode::Code), "Code");
  EXPECT_EQ(pairing_mode_name(PairingMode::Password), "Password");
}

// True when `text`, or all of it but its first character (which an emptied
// string overwrites with its terminator), appears anywhere in `bytes`.
bool holds_text(std::span<const std::uint8_t> bytes, std::string_view text) {
  // `text` needs at least two characters: substr(1) throws on an empty one, and a single character
  // leaves an empty tail, which is found in any non-empty storage. Searching for the tail covers
  // the whole text as well, since the whole contains it.
  const std::string_view tail = text.substr(1);
  return std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()) != bytes.end();
}

// The typed code and password leave none of their characters behind, in the
// object moved from (a short text lives inside the string object) or in the
// storage of one that died.
template <class SecretText>
void expect_text_wiped(std::string_view text, std::string SecretText::*field) {
  // The object is built inside a plain byte array that outlives it, so the bytes can still be
  // searched after the move and after the destructor.
  alignas(SecretText) std::array<std::uint8_t, sizeof(SecretText)> storage{};
  auto* source = new (storage.data()) SecretText(std::string(text));
  // Shows that the search can find the text at all. It holds only for text short enough to sit
  // inside the string object; longer text would be on the heap and stop the test here.
  ASSERT_TRUE(holds_text(storage, text));
  SecretText moved(std::move(*source));
  EXPECT_EQ(moved.*field, text);
  EXPECT_FALSE(holds_text(storage, text));
  // A moved-from object is still alive, so it must be destroyed before the same storage is used
  // for the next one.
  std::destroy_at(source);

  auto* holder = new (storage.data()) SecretText(std::string(text));
  std::destroy_at(holder);
  EXPECT_FALSE(holds_text(storage, text));
}

// These keep copies from happening silently: passing a named secret by value does not compile
// unless the copy is written out or the secret is moved.
static_assert(!std::is_convertible_v<const secret::PairingCode&, secret::PairingCode>);
static_assert(!std::is_convertible_v<const secret::Typed&, secret::Typed>);
static_assert(!std::is_convertible_v<const secret::Hashed&, secret::Hashed>);

TEST(SecretTextTest, MovedFromAndDeadSecretsKeepNoCharacters) {
  expect_text_wiped<secret::PairingCode>(kCode, &secret::PairingCode::code);
  expect_text_wiped<secret::Typed>("pass word", &secret::Typed::password);
}

}  // namespace
}  // namespace qerno::session
