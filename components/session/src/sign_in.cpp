#include "qerno/session/sign_in.h"

#include <sodium.h>

#include <string_view>
#include <utility>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime/select.h"
#include "qerno/session/detail/hkdf.h"
#include "qerno/session/detail/spake2.h"

namespace qerno::session {

namespace {

using Channel = std::expected<SecureChannel, SessionError>;
using Salt = std::array<std::uint8_t, kPasswordSaltBytes>;

constexpr std::string_view kIdentityPrefix = "qernoremote/v2|";
constexpr std::string_view kHostToViewerInfo = "h2v";
constexpr std::string_view kViewerToHostInfo = "v2h";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view mode_word(PairingMode mode) {
  return mode == PairingMode::Code ? "code" : "password";
}

// Derives the key of one direction from the key-exchange result.
std::optional<SecretKey> direction_key(std::span<const std::uint8_t> identity,
                                       const SecretKey& shared, std::string_view info) {
  SecretKey key;
  if (!detail::hkdf_sha256(identity, shared.bytes(), as_bytes(info), key.mutable_bytes())) {
    return std::nullopt;
  }
  return key;
}

// Steps 5 onwards of the handshake: everything after the peer's key-exchange
// message has been read.
boost::asio::awaitable<Channel> confirm(const std::shared_ptr<runtime::Transport>& connection,
                                        Role role, const detail::Spake2& side,
                                        std::span<const std::uint8_t> identity,
                                        std::span<const std::uint8_t> peer_message) {
  const std::optional<SecretKey> shared = side.finish(peer_message);
  if (!shared) {
    co_return std::unexpected(SessionError::key_exchange());
  }
  std::optional<SecretKey> h2v = direction_key(identity, *shared, kHostToViewerInfo);
  std::optional<SecretKey> v2h = direction_key(identity, *shared, kViewerToHostInfo);
  if (!h2v || !v2h) {
    co_return std::unexpected(SessionError::key_exchange());
  }
  // The host sends with h2v and receives with v2h; the viewer the reverse.
  const bool host = role == Role::Host;
  SecureChannel channel{ChannelWriter(connection, std::move(host ? *h2v : *v2h)),
                        ChannelReader(connection, std::move(host ? *v2h : *h2v))};

  auto sent = co_await channel.writer.send_record(proto::peer::Confirm{role});
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto received = co_await channel.reader.receive_record();
  if (!received) {
    if (received.error().is<SessionError::Decrypt>()) {
      co_return std::unexpected(SessionError::wrong_secret());
    }
    co_return std::unexpected(std::move(received.error()));
  }
  if (!*received) {
    co_return std::unexpected(SessionError::closed());
  }
  const auto* peer_confirm = std::get_if<proto::peer::Confirm>(&**received);
  if (peer_confirm == nullptr || peer_confirm->role == role) {
    co_return std::unexpected(SessionError::unexpected_message());
  }
  co_return std::move(channel);
}

// Closes the connection when an exchange fails, so that nothing of the
// attempt survives; the keys died with the channel halves.
template <class Result>
Result closing_on_failure(const std::shared_ptr<runtime::Transport>& connection, Result result) {
  if (!result) {
    connection->close();
  }
  return result;
}

// Overwrites the characters of a secret text and empties it.
void wipe_text(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// Moves a secret text, leaving none of it behind in `from`: a short text
// lives inside the string object itself, and a move only marks it empty, so
// its old characters are overwritten too.
void move_text(std::string& to, std::string& from) {
  const std::size_t length = from.size();
  wipe_text(to);
  to = std::move(from);
  if (length <= from.capacity()) {
    from.resize(length);  // no allocation: zero characters over the old ones
  }
  wipe_text(from);
}

}  // namespace

namespace secret {

PairingCode::PairingCode(PairingCode&& other) noexcept {
  move_text(code, other.code);
}

PairingCode& PairingCode::operator=(PairingCode&& other) noexcept {
  if (this != &other) {
    move_text(code, other.code);
  }
  return *this;
}

PairingCode::~PairingCode() {
  wipe_text(code);
}

Typed::Typed(Typed&& other) noexcept {
  move_text(password, other.password);
}

Typed& Typed::operator=(Typed&& other) noexcept {
  if (this != &other) {
    move_text(password, other.password);
  }
  return *this;
}

Typed::~Typed() {
  wipe_text(password);
}

}  // namespace secret

std::string_view pairing_mode_name(PairingMode mode) {
  return mode == PairingMode::Code ? "Code" : "Password";
}

std::vector<std::uint8_t> spake_identity(PairingMode mode, std::uint32_t host_id,
                                         const Ticket& ticket) {
  std::string text(kIdentityPrefix);
  text += mode_word(mode);
  text += '|';
  text += std::to_string(host_id);
  text += '|';
  std::vector<std::uint8_t> identity(text.begin(), text.end());
  identity.insert(identity.end(), ticket.begin(), ticket.end());
  return identity;
}

boost::asio::awaitable<Channel> handshake(HandshakeParams params) {
  const std::shared_ptr<runtime::Transport> connection = std::move(params.connection);
  const Role role = params.role;
  std::vector<std::uint8_t> identity = spake_identity(params.mode, params.host_id, params.ticket);
  if (params.salt) {
    identity.insert(identity.end(), params.salt->begin(), params.salt->end());
  }
  std::optional<detail::Spake2> side =
      detail::Spake2::start(params.password, identity, std::move(params.random));
  if (!side) {
    connection->close();
    co_return std::unexpected(SessionError::key_exchange());
  }

  // Sent at once, before the peer's message: neither side waits for the other.
  auto sent = co_await proto::write_frame(*connection, side->message());
  if (!sent) {
    connection->close();
    co_return std::unexpected(SessionError::proto(std::move(sent.error())));
  }
  auto frame = co_await proto::read_frame(*connection);
  if (!frame) {
    connection->close();
    co_return std::unexpected(SessionError::proto(std::move(frame.error())));
  }
  if (!*frame) {
    connection->close();
    co_return std::unexpected(role == Role::Viewer ? SessionError::not_accepted()
                                                   : SessionError::closed());
  }

  Channel result = co_await confirm(connection, role, *side, identity, **frame);
  if (!result && role == Role::Host) {
    // The viewer has had its guess's chance: whatever ended the attempt now
    // (a hang-up after reading our Confirm, a crafted message refused by the
    // point checks, the host's time limit), it counts as a wrong secret.
    result = std::unexpected(SessionError::wrong_secret());
  }
  co_return closing_on_failure(connection, std::move(result));
}

boost::asio::awaitable<Channel> establish(std::shared_ptr<runtime::Transport> connection,
                                          std::uint32_t host_id, Ticket ticket, Secret secret,
                                          RandomSource random) {
  if (std::holds_alternative<secret::Hashed>(secret)) {
    connection->close();
    co_return std::unexpected(SessionError::unexpected_message());
  }
  const bool code_mode = std::holds_alternative<secret::PairingCode>(secret);
  const PairingMode mode = code_mode ? PairingMode::Code : PairingMode::Password;

  auto hello = proto::encode_message(proto::SignInHello{proto::SIGN_IN_VERSION, mode});
  if (!hello) {
    connection->close();
    co_return std::unexpected(SessionError::proto(std::move(hello.error())));
  }
  auto sent = co_await proto::write_frame(*connection, *hello);
  if (!sent) {
    connection->close();
    co_return std::unexpected(SessionError::proto(std::move(sent.error())));
  }

  if (code_mode) {
    const std::string& code = std::get<secret::PairingCode>(secret).code;
    HandshakeParams params{connection, Role::Viewer, mode,           host_id,
                           ticket,     std::nullopt, as_bytes(code), std::move(random)};
    Channel result = co_await handshake(std::move(params));
    co_return result;
  }

  auto frame = co_await proto::read_frame(*connection);
  if (!frame || !*frame) {
    connection->close();
    co_return std::unexpected(frame ? SessionError::not_accepted()
                                    : SessionError::proto(std::move(frame.error())));
  }
  auto salt_message = proto::decode_message<proto::SaltMessage>(**frame);
  if (!salt_message) {
    connection->close();
    co_return std::unexpected(SessionError::proto(std::move(salt_message.error())));
  }
  // Argon2id runs here, inside the exchange's task, as on the host.
  PasswordHash hash = hash_with_salt(std::get<secret::Typed>(secret).password, salt_message->salt);
  HandshakeParams params{connection, Role::Viewer,       mode,      host_id,
                         ticket,     salt_message->salt, hash.hash, std::move(random)};
  Channel result = co_await handshake(std::move(params));
  co_return result;  // the digest is wiped as `hash` dies
}

namespace {

// The host's exchange without a time limit.
boost::asio::awaitable<SignInOutcome> host_exchange(std::shared_ptr<runtime::Transport> connection,
                                                    std::uint32_t host_id, Ticket ticket,
                                                    SecretFor secret_for, RandomSource random) {
  auto frame = co_await proto::read_frame(*connection);
  if (!frame || !*frame) {
    connection->close();
    co_return outcome::Failed{frame ? SessionError::closed()
                                    : SessionError::proto(std::move(frame.error()))};
  }
  auto hello = proto::decode_message<proto::SignInHello>(**frame);
  if (!hello) {
    connection->close();
    co_return outcome::Failed{SessionError::proto(std::move(hello.error()))};
  }
  if (hello->version != proto::SIGN_IN_VERSION) {
    connection->close();
    co_return outcome::Failed{SessionError::unsupported_version(hello->version)};
  }

  const PairingMode mode = hello->mode;
  SecretLookup lookup = secret_for(mode);
  if (!lookup) {
    connection->close();
    co_return outcome::Failed{SessionError::closed()};
  }
  std::optional<Secret>& secret = *lookup;
  if (!secret) {
    connection->close();
    co_return outcome::Refused{mode};
  }

  if (const auto* code = std::get_if<secret::PairingCode>(&*secret)) {
    HandshakeParams params{connection, Role::Host,   PairingMode::Code,    host_id,
                           ticket,     std::nullopt, as_bytes(code->code), std::move(random)};
    Channel result = co_await handshake(std::move(params));
    co_return outcome::Attempted{mode, std::move(result)};
  }
  const auto* stored = std::get_if<secret::Hashed>(&*secret);
  if (stored == nullptr) {
    connection->close();
    co_return outcome::Attempted{mode, std::unexpected(SessionError::unexpected_message())};
  }
  auto salt_message = proto::encode_message(proto::SaltMessage{stored->hash.salt});
  if (!salt_message) {
    connection->close();
    co_return outcome::Attempted{
        mode, std::unexpected(SessionError::proto(std::move(salt_message.error())))};
  }
  auto sent = co_await proto::write_frame(*connection, *salt_message);
  if (!sent) {
    connection->close();
    co_return outcome::Attempted{mode,
                                 std::unexpected(SessionError::proto(std::move(sent.error())))};
  }
  HandshakeParams params{connection, Role::Host,        PairingMode::Password, host_id,
                         ticket,     stored->hash.salt, stored->hash.hash,     std::move(random)};
  Channel result = co_await handshake(std::move(params));
  co_return outcome::Attempted{mode, std::move(result)};
}

// Sleeps until the deadline, then closes the connection, which ends the
// exchange's read or write in progress on every kind of transport, and
// waits to be cancelled. It never ends the wait itself: the exchange must
// not be cancelled half-way through an attempt (its next step would be
// dropped and with it the report that the viewer's guess was read), so it
// is left to end on the closed connection and say how far it got.
boost::asio::awaitable<void> close_at(runtime::Deadline deadline,
                                      std::shared_ptr<runtime::Transport> connection,
                                      bool& passed) {
  co_await deadline.clock().sleep_until(deadline.at());
  passed = true;
  connection->close();
  co_await deadline.clock().sleep_until(runtime::Clock::time_point::max());
}

// What an exchange that the time limit cut short reports.
SignInOutcome cut_short(SignInOutcome ended) {
  if (auto* attempted = std::get_if<outcome::Attempted>(&ended)) {
    if (attempted->result) {
      // The channel came too late: its connection is closed already.
      return outcome::Attempted{attempted->mode, std::unexpected(SessionError::wrong_secret())};
    }
    if (!attempted->result.error().is<SessionError::WrongSecret>()) {
      // The viewer's key-exchange message had not been read: no guess yet.
      return outcome::Attempted{attempted->mode, std::unexpected(SessionError::timeout())};
    }
    return ended;
  }
  if (std::holds_alternative<outcome::Failed>(ended)) {
    return outcome::Failed{SessionError::timeout()};
  }
  return ended;
}

}  // namespace

boost::asio::awaitable<SignInOutcome> establish(std::shared_ptr<runtime::Transport> connection,
                                                std::uint32_t host_id, Ticket ticket,
                                                SecretFor secret_for,
                                                std::optional<runtime::Deadline> deadline,
                                                RandomSource random) {
  if (!deadline) {
    SignInOutcome ended = co_await host_exchange(std::move(connection), host_id, ticket,
                                                 std::move(secret_for), std::move(random));
    co_return ended;
  }
  bool passed = false;
  auto exchange =
      host_exchange(connection, host_id, ticket, std::move(secret_for), std::move(random));
  auto limit = close_at(*deadline, connection, passed);
  auto r = co_await runtime::wait_any(runtime::WaitOrder::Arrival, std::move(exchange),
                                      std::move(limit));
  auto& ended = std::get<0>(r.results);
  if (ended && !passed) {
    co_return std::move(*ended);
  }
  // The limit passed first: the exchange ended on the closed connection and
  // reported how far it got. Without a report the wait was cancelled from
  // outside.
  connection->close();
  if (!ended) {
    co_return outcome::Failed{SessionError::timeout()};
  }
  co_return cut_short(std::move(*ended));
}

}  // namespace qerno::session
