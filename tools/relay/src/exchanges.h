// The relay server's exchanges, one per request that opens a connection:
// a host registers (and then stays, answering pings and receiving
// Incoming), a viewer asks for a host, a host accepts a session, a signed-in
// device lists its account's devices. Each runs on the server's executor,
// owns the connection it is given and ends it when it is done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qerno/proto/relay_message.h"
#include "state.h"

namespace qerno::relay_server::detail {

using StatePtr = std::shared_ptr<RelayServer::State>;

// Hello (legacy) or Register: a challenge, then the host online until it
// goes quiet or away.
boost::asio::awaitable<void> register_host(StatePtr self, std::shared_ptr<Conn> conn,
                                           proto::DevicePublicKey key,
                                           std::optional<proto::to_relay::RegisterAccount> account,
                                           bool legacy, runtime::Clock::time_point deadline);

// Connect: announces a ticket to the host; the viewer then waits in
// `pending` for the host's Accept or the sweep.
boost::asio::awaitable<void> connect_viewer(StatePtr self, std::shared_ptr<Conn> conn,
                                            std::uint32_t host_id);

// Accept: pairs the host with the waiting viewer and pipes bytes both ways.
boost::asio::awaitable<void> accept_host(StatePtr self, std::shared_ptr<Conn> conn,
                                         proto::Ticket ticket, runtime::Clock::time_point deadline);

// ListDevices: checks the assertion and a challenge, then answers Devices.
boost::asio::awaitable<void> list_devices(StatePtr self, std::shared_ptr<Conn> conn,
                                          std::string assertion,
                                          runtime::Clock::time_point deadline);

}  // namespace qerno::relay_server::detail
