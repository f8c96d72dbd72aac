// Every way a viewer can test a guess at the code costs it an attempt.
#include "qerno/session/sign_in.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "qerno/runtime_testing/run.h"
#include "qerno/session/detail/hkdf.h"
#include "qerno/session/detail/spake2.h"

#include "sign_in_fixture.h"

namespace qerno::session {
namespace {

using namespace sign_in_testing;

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
    const auto shared = side->finish(*host_message);
    std::array<std::uint8_t, 32> h2v{};
    detail::hkdf_sha256(identity, shared->bytes(), bytes_of("h2v"), h2v);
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
    std::vector<std::uint8_t> crafted(33, detail::kSpakeSymmetricSide);
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(crafted.data() + 1, pw.data(),
                                                detail::kSymmetricElement.data()),
              0);
    co_await send_frame(*end, crafted);
    // The host's message, then its Confirm (wrong guess) or the end (right
    // guess): either tells the guess apart. Then hang up.
    co_await next_frame(*end);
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

INSTANTIATE_TEST_SUITE_P(Guesses, GuessOracleTest, testing::Values("ABCD2345", "ABCD2346"));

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

}  // namespace
}  // namespace qerno::session
