/*
 * Connects a client to a short-lived loopback listener and returns both ends, client first.
 */
#include "test_streams.h"

namespace qerno::session::testing_util {

std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(
    boost::asio::io_context& context) {
  using boost::asio::ip::tcp;
  // Port 0 lets the system choose a free port, which connect then reads back.
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

}  // namespace qerno::session::testing_util
