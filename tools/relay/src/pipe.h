// One direction of a paired session: every byte from one connection passed
// on to the other, unread, until the sender ends.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qerno::relay_server::detail {

// Copies from `from` to `to` until `from` ends. A clean end is passed on as a
// half-close of `to` (the other direction goes on); any error closes both
// connections, which also ends the other direction. On Linux the bytes move
// through a kernel pipe (splice) and never enter user space; elsewhere, or if
// the kernel refuses, through a user-space buffer of `buffer_bytes`.
boost::asio::awaitable<void> pump(boost::asio::ip::tcp::socket& from,
                                  boost::asio::ip::tcp::socket& to, std::size_t buffer_bytes);

}  // namespace qerno::relay_server::detail
