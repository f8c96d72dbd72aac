#include "qerno/relay/client.h"

#include <algorithm>
#include <utility>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/dial.h"
#include "qerno/runtime/timeout.h"

namespace qerno::relay {
namespace {

namespace asio = boost::asio;
using proto::FromRelay;
using proto::ToRelay;

proto::to_relay::Proof make_proof(const DeviceSigningKey& key,
                                  std::span<const std::uint8_t> payload) {
  const Signature signature = key.sign(payload);
  return proto::to_relay::Proof{{signature.begin(), signature.end()}};
}

// Sends `request`, then answers the relay's challenge with a proof over the
// payload that payload_of makes of the challenge. Returns the relay's answer
// to the proof.
template <class PayloadOf>
asio::awaitable<RelayResult<FromRelay>> prove(Connection& connection, const ToRelay& request,
                                              const DeviceSigningKey& key, PayloadOf payload_of) {
  if (auto sent = co_await send_to_relay(connection, request); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto challenge = co_await receive_from_relay(connection);
  if (!challenge) {
    co_return std::unexpected(challenge.error());
  }
  const auto* nonce = std::get_if<proto::from_relay::Challenge>(&*challenge);
  if (nonce == nullptr) {
    co_return std::unexpected(RelayError::unexpected_answer());
  }
  const auto payload = payload_of(nonce->nonce);
  if (auto sent = co_await send_to_relay(connection, make_proof(key, payload)); !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await receive_from_relay(connection);
}

}  // namespace

asio::awaitable<RelayResult<Connection>> connect_relay(std::string address) {
  auto stream = co_await runtime::dial(address);
  if (!stream) {
    co_return std::unexpected(RelayError::unreachable(std::move(stream.error())));
  }
  co_return std::move(*stream);
}

asio::awaitable<RelayResult<void>> send_to_relay(Connection& connection, const ToRelay& message) {
  auto body = proto::encode_message(message);
  if (!body) {
    co_return std::unexpected(RelayError::proto(std::move(body.error())));
  }
  if (auto written = co_await proto::write_frame(connection, *body); !written) {
    co_return std::unexpected(RelayError::proto(std::move(written.error())));
  }
  co_return RelayResult<void>{};
}

asio::awaitable<RelayResult<FromRelay>> receive_from_relay(Connection& connection) {
  auto frame = co_await proto::read_frame(connection);
  if (!frame) {
    co_return std::unexpected(RelayError::proto(std::move(frame.error())));
  }
  if (!*frame) {
    co_return std::unexpected(RelayError::closed());
  }
  auto message = proto::decode_message<FromRelay>(**frame);
  if (!message) {
    co_return std::unexpected(RelayError::proto(std::move(message.error())));
  }
  if (const auto* refused = std::get_if<proto::from_relay::Refused>(&*message)) {
    co_return std::unexpected(RelayError::refused(refused->reason));
  }
  co_return std::move(*message);
}

asio::awaitable<RelayResult<Registration>> register_host(
    std::string address, const DeviceSigningKey& key,
    std::optional<proto::to_relay::RegisterAccount> account) {
  auto connection = co_await connect_relay(std::move(address));
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  const ToRelay request = proto::to_relay::Register{key.public_key(), std::move(account)};
  auto answer = co_await prove(*connection, request, key, proto::register_payload);
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  const auto* registered = std::get_if<proto::from_relay::RegisteredAccount>(&*answer);
  if (registered == nullptr) {
    co_return std::unexpected(RelayError::unexpected_answer());
  }
  co_return Registration{std::move(*connection), registered->id, registered->account};
}

asio::awaitable<RelayResult<LegacyRegistration>> register_legacy(std::string address,
                                                                 const DeviceSigningKey& key) {
  auto connection = co_await connect_relay(std::move(address));
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  const ToRelay request = proto::to_relay::Hello{key.public_key()};
  auto answer = co_await prove(*connection, request, key, proto::register_payload);
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  const auto* registered = std::get_if<proto::from_relay::Registered>(&*answer);
  if (registered == nullptr) {
    co_return std::unexpected(RelayError::unexpected_answer());
  }
  co_return LegacyRegistration{std::move(*connection), registered->id};
}

asio::awaitable<RelayResult<Connection>> accept_session(std::string address, proto::Ticket ticket) {
  auto connection = co_await connect_relay(std::move(address));
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  if (auto sent = co_await send_to_relay(*connection, proto::to_relay::Accept{ticket}); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto answer = co_await receive_from_relay(*connection);
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  const auto* paired = std::get_if<proto::from_relay::Paired>(&*answer);
  // A Paired for another ticket would join this host to a session it never
  // agreed to.
  if (paired == nullptr || paired->ticket != ticket) {
    co_return std::unexpected(RelayError::unexpected_answer());
  }
  co_return std::move(*connection);
}

asio::awaitable<RelayResult<proto::Ticket>> reach_host(Connection& connection,
                                                       std::uint32_t host_id) {
  if (auto sent = co_await send_to_relay(connection, proto::to_relay::Connect{host_id}); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto answer = co_await receive_from_relay(connection);
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  const auto* paired = std::get_if<proto::from_relay::Paired>(&*answer);
  if (paired == nullptr) {
    co_return std::unexpected(RelayError::unexpected_answer());
  }
  co_return paired->ticket;
}

asio::awaitable<RelayResult<ReachedHost>> reach_host(std::string address, std::uint32_t host_id) {
  auto connection = co_await connect_relay(std::move(address));
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  auto ticket = co_await reach_host(*connection, host_id);
  if (!ticket) {
    co_return std::unexpected(ticket.error());
  }
  co_return ReachedHost{std::move(*connection), *ticket};
}

asio::awaitable<RelayResult<std::vector<proto::RelayDevice>>> list_devices(
    std::string address, const DeviceSigningKey& key, std::string assertion) {
  auto connection = co_await connect_relay(std::move(address));
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  const ToRelay request = proto::to_relay::ListDevices{std::move(assertion)};
  auto answer = co_await prove(*connection, request, key, proto::list_devices_payload);
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  auto* listed = std::get_if<proto::from_relay::Devices>(&*answer);
  if (listed == nullptr) {
    co_return std::unexpected(RelayError::unexpected_answer());
  }
  std::vector<proto::RelayDevice> devices = std::move(listed->devices);
  if (devices.size() > kMaxListedDevices) {
    devices.resize(kMaxListedDevices);
  }
  for (proto::RelayDevice& device : devices) {
    device.name = proto::clean_name(device.name);
  }
  boost::system::error_code ignored;
  connection->shutdown(Connection::shutdown_both, ignored);
  connection->close(ignored);
  co_return devices;
}

asio::awaitable<RelayResult<std::vector<proto::RelayDevice>>> list_devices_timed(
    std::string address, const DeviceSigningKey& key, std::string assertion,
    runtime::Clock& clock) {
  const runtime::Clock::time_point deadline = clock.now() + kListDevicesLimit;
  auto result = co_await runtime::with_deadline(
      clock, deadline, list_devices(std::move(address), std::move(key), std::move(assertion)));
  // with_deadline reports TimedOut whenever the limit fired first, including
  // a read that the limit cut short. An answer that came first stands, even
  // when this coroutine resumes after the deadline: a refusal such as
  // AccountRejected must reach the caller, which acts on it.
  if (!result) {
    co_return std::unexpected(RelayError::timeout());
  }
  co_return std::move(*result);
}

asio::awaitable<RelayResult<std::vector<proto::RelayDevice>>> list_devices_timed(
    std::string address, const DeviceSigningKey& key, std::string assertion) {
  runtime::SystemClock clock;
  co_return co_await list_devices_timed(std::move(address), std::move(key), std::move(assertion),
                                        clock);
}

}  // namespace qerno::relay
