// Connected sockets for tests: the two ends of a loopback TCP connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace qerno::runtime_testing {

// A new connection on 127.0.0.1, both ends on `context`: first the end that
// connected, then the end that was accepted. Made before the call returns,
// without running the context.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(
    boost::asio::io_context& context);

}  // namespace qerno::runtime_testing
