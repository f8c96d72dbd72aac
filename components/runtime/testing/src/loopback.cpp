/*
 * Makes two TCP sockets connected to each other over loopback, all in one thread.
 */
#include "qerno/runtime_testing/loopback.h"

namespace qerno::runtime_testing {

std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(
    boost::asio::io_context& context) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket connected(context);
  // The listening socket's backlog completes the connection, so this blocking connect returns
  // before accept() is called.
  connected.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(connected), std::move(accepted)};
}

}  // namespace qerno::runtime_testing
