// The sign-in exchange on a freshly paired connection. The viewer says how
// it signs in (SignInHello), the host picks the matching secret or refuses,
// and both run a password-authenticated key exchange (symmetric SPAKE2 over
// edwards25519) whose password is the pairing code or the Argon2id digest of
// the unattended password. Two directional keys are derived from its result
// with HKDF-SHA-256, and a Confirm record each way proves that both sides
// used the same secret. The result is a SecureChannel.
//
// Each exchange runs as one coroutine on its side and takes no lock of its
// own. The connection belongs to the exchange: on success the channel owns
// it, on failure it is closed (sending side first, so the peer reads a clean
// end of stream) and every derived key is wiped. Nothing secret is logged.
//
// On the host, every attempt in which the viewer's key-exchange message was
// read and that does not end in a channel is reported as WrongSecret, so
// that each guess at the code or password is counted: otherwise a viewer
// could test a guess against the host's Confirm and hang up, or send a
// crafted message that fails only when the guess is right, without the
// attempt limiter ever seeing it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qerno/proto/peer_message.h"
#include "qerno/proto/relay_message.h"
#include "qerno/proto/signin_message.h"
#include "qerno/runtime/timeout.h"
#include "qerno/runtime/transport.h"
#include "qerno/session/channel.h"
#include "qerno/session/password.h"
#include "qerno/session/random.h"
#include "qerno/session/session_error.h"

namespace qerno::session {

using proto::PairingMode;
using proto::Role;
using proto::Ticket;

// What one side brings to the exchange. Each wipes its secret when it dies
// or is moved from, and is copied only when asked for by name (explicit copy
// constructors). They have constructors, not aggregate initialisation, so
// that `co_await establish(..., secret::PairingCode{code})` is safe on g++ 12
// (docs/gcc12-coroutine-temporaries.md).
namespace secret {
struct PairingCode {  // host and viewer, code mode: the 8-character code
  explicit PairingCode(std::string text) : code(std::move(text)) {}
  explicit PairingCode(const PairingCode& other) = default;
  PairingCode& operator=(const PairingCode&) = delete;
  PairingCode(PairingCode&& other) noexcept;
  PairingCode& operator=(PairingCode&& other) noexcept;
  ~PairingCode();
  std::string code;
};
struct Hashed {  // host, password mode: the stored digest
  explicit Hashed(const PasswordHash& stored) : hash(stored) {}
  explicit Hashed(const Hashed& other) = default;
  Hashed& operator=(const Hashed&) = delete;
  Hashed(Hashed&& other) noexcept = default;  // PasswordHash wipes what it leaves
  Hashed& operator=(Hashed&& other) noexcept = default;
  ~Hashed() = default;
  PasswordHash hash;
};
struct Typed {  // viewer, password mode: the password, accepted by check_password
  explicit Typed(std::string text) : password(std::move(text)) {}
  explicit Typed(const Typed& other) = default;
  Typed& operator=(const Typed&) = delete;
  Typed(Typed&& other) noexcept;
  Typed& operator=(Typed&& other) noexcept;
  ~Typed();
  std::string password;
};
}  // namespace secret
using Secret = std::variant<secret::PairingCode, secret::Hashed, secret::Typed>;

// What the host's lookup answers when the state it reads cannot be read
// (the lock around it was left poisoned by a failed holder). The exchange
// then ends as Failed with Closed, without a byte to the viewer.
struct SecretLookupFailed {
  bool operator==(const SecretLookupFailed&) const = default;
};
using SecretLookup = std::expected<std::optional<Secret>, SecretLookupFailed>;

// The host's lookup of the secret for the mode the viewer asked for: the
// current code for Code; the stored hash for Password, or none when no
// password is set or password sign-in is locked out. Called at most once,
// after a valid hello and before anything is sent back; must not wait. A
// callable answering a plain std::optional<Secret> fits as well.
using SecretFor = std::function<SecretLookup(PairingMode)>;

// The host's result of one exchange.
namespace outcome {
struct Refused {  // secret_for gave nothing; nothing was sent
  PairingMode mode;
};
struct Attempted {  // a secret was found and the rest ran; WrongSecret is a wrong guess
  PairingMode mode;
  std::expected<SecureChannel, SessionError> result;
};
struct Failed {  // the exchange ended before a secret was chosen
  SessionError error;
};
}  // namespace outcome
using SignInOutcome = std::variant<outcome::Refused, outcome::Attempted, outcome::Failed>;

// The name a mode is shown by: "Code" or "Password".
std::string_view pairing_mode_name(PairingMode mode);

// "qernoremote/v2|<mode word>|<host id>|" followed by the 16 ticket bytes:
// the key-exchange identity without the password-mode salt.
std::vector<std::uint8_t> spake_identity(PairingMode mode, std::uint32_t host_id,
                                         const Ticket& ticket);

// What handshake() needs: the key exchange and key confirmation, the same
// for both roles. `salt` is given in password mode and is appended to the
// identity. `password` must stay valid until handshake() completes. Build it
// as a named local before the co_await (docs/gcc12-coroutine-temporaries.md).
struct HandshakeParams {
  std::shared_ptr<runtime::Transport> connection;
  Role role = Role::Viewer;
  PairingMode mode = PairingMode::Code;
  std::uint32_t host_id = 0;
  Ticket ticket{};
  std::optional<std::array<std::uint8_t, kPasswordSaltBytes>> salt;
  std::span<const std::uint8_t> password;
  RandomSource random = os_random;
};

// The steps after the hello (and, in password mode, the salt): both sides'
// key-exchange messages, then a Confirm record each way. Used by establish;
// public so that tests can build one side by hand.
boost::asio::awaitable<std::expected<SecureChannel, SessionError>> handshake(
    HandshakeParams params);

// The viewer's side: `secret` is a PairingCode or a Typed password (a Hashed
// one ends in UnexpectedMessage). `host_id` is the ID that was dialled. It
// runs with no time limit of its own; the caller bounds it with
// runtime::with_timeout.
boost::asio::awaitable<std::expected<SecureChannel, SessionError>> establish(
    std::shared_ptr<runtime::Transport> connection, std::uint32_t host_id, Ticket ticket,
    Secret secret, RandomSource random = os_random);

// The host's side: `host_id` is this host's registered ID. The host takes
// its time limit inside (`deadline`), because where the limit falls decides
// the outcome: once the viewer's key-exchange message has been read, a
// limit that passes still ends as Attempted with WrongSecret, so the guess
// is counted; before a secret was chosen it ends as Failed with Timeout,
// after that as Attempted with Timeout. The connection is closed when the
// limit passes. Without a deadline it runs with no limit of its own.
boost::asio::awaitable<SignInOutcome> establish(
    std::shared_ptr<runtime::Transport> connection, std::uint32_t host_id, Ticket ticket,
    SecretFor secret_for, std::optional<runtime::Deadline> deadline = std::nullopt,
    RandomSource random = os_random);

}  // namespace qerno::session
