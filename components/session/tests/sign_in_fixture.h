// The sign-in tests' shared set-up: a real viewer and a real host against
// each other over loopback, the host's secret lookup, and frames written and
// read by hand for playing one side.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime/transport.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/sign_in.h"
#include "session_test_support.h"

namespace qerno::session::sign_in_testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using session_testing::bytes_of;
using session_testing::from_hex;
using session_testing::to_hex;

using ViewerResult = std::expected<SecureChannel, SessionError>;

constexpr std::uint32_t kHostId = 123456789;
constexpr Ticket kTicket = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// GuessOracleTest spells this code out as its right guess. If only one of the two changes, that
// test still passes but no longer tries a right guess.
constexpr std::string_view kCode = "ABCD2345";
constexpr std::string_view kPassword = "correct horse battery";

// Reads kPasswordSaltBytes characters unchecked, so shorter text would be read past its end.
inline std::array<std::uint8_t, kPasswordSaltBytes> salt_of(std::string_view text) {
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  std::copy_n(text.begin(), salt.size(), salt.begin());
  return salt;
}

// Argon2id is slow under the sanitizers: the stored hashes are made once.
inline const PasswordHash& stored_password() {
  // Hashed on the first call; later calls return a reference to the same object, which lives until
  // the program ends.
  static const PasswordHash hash = hash_with_salt(kPassword, salt_of("stored-salt-0001"));
  return hash;
}

// Gives nullptr for any other outcome. The pointer points into result, so it must not outlive it.
inline const outcome::Attempted* attempted(const SignInOutcome& result) {
  return std::get_if<outcome::Attempted>(&result);
}

// The host's lookup, recording how it was called.
struct SecretTable {
  std::optional<Secret> code = secret::PairingCode{std::string(kCode)};
  std::optional<Secret> password = secret::Hashed{stored_password()};
  std::vector<PairingMode> asked;

  // The returned function holds a pointer to this table, so the table must outlive it and stay in
  // place. The secrets are read at each call, so a test may replace or reset one beforehand.
  SecretFor lookup() {
    return [this](PairingMode mode) {
      // Recorded before the answer is chosen, so a lookup that finds no secret is listed too.
      asked.push_back(mode);
      return mode == PairingMode::Code ? code : password;
    };
  }
};

class SignInTest : public testing::Test {
 protected:
  SignInTest() {
    auto [viewer_socket, host_socket] = runtime_testing::tcp_pair(context);
    viewer_end = std::move(viewer_socket);
    host_end = std::move(host_socket);
  }

  // Runs a real viewer and a real host against each other.
  std::pair<ViewerResult, SignInOutcome> sign_in(Secret viewer_secret,
                                                 std::uint32_t viewer_host_id = kHostId,
                                                 Ticket viewer_ticket = kTicket) {
    // Moves both sockets out of the fixture, so a test can call this only once. The host keeps
    // kHostId and kTicket; passing other values makes the two sides disagree.
    return runtime_testing::run_both(
        context,
        establish(runtime::make_tcp_transport(std::move(*viewer_end)), viewer_host_id,
                  viewer_ticket, std::move(viewer_secret)),
        establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                  secrets.lookup()));
  }

  // Declared before the sockets so that it is destroyed after them, since they refer to it.
  asio::io_context context;
  std::optional<tcp::socket> viewer_end;
  std::optional<tcp::socket> host_end;
  SecretTable secrets;
};

// A failed ASSERT leaves only this helper; the calling test runs on.
inline void expect_error(const ViewerResult& result, const SessionError& expected) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), expected) << result.error().message();
}

inline void expect_attempt(const SignInOutcome& result, PairingMode mode,
                           const SessionError& expected) {
  const auto* attempt = attempted(result);
  ASSERT_NE(attempt, nullptr) << result.index();
  EXPECT_EQ(attempt->mode, mode);
  ASSERT_FALSE(attempt->result.has_value());
  EXPECT_EQ(attempt->result.error(), expected) << attempt->result.error().message();
}

const SessionError kWrongSecret{SessionError::WrongSecret{}};
const SessionError kNotAccepted{SessionError::NotAccepted{}};

// Raw frames on a transport, for playing one side by hand.
inline asio::awaitable<void> send_frame(runtime::Transport& end, std::vector<std::uint8_t> body) {
  // The body is taken by value, so it lives in the coroutine while the write is suspended, even
  // when the caller passed a temporary.
  const auto sent = co_await proto::write_frame(end, body);
  EXPECT_TRUE(sent.has_value());
}

inline asio::awaitable<std::optional<std::vector<std::uint8_t>>> next_frame(
    runtime::Transport& end) {
  auto frame = co_await proto::read_frame(end);
  // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a coroutine does
  // not allow.
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  // Both the end of the stream and a failed read give nullopt, so a loop on next_frame ends either
  // way; only the failed read also fails the test.
  co_return frame ? std::move(*frame) : std::nullopt;
}

inline std::vector<std::uint8_t> hello_body(std::uint8_t version, PairingMode mode) {
  return *proto::encode_message(proto::SignInHello{version, mode});
}

}  // namespace qerno::session::sign_in_testing
