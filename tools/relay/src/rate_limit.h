// A per-client limit on new connections: each client has a bucket of tokens
// that refills at a steady rate; a connection takes one token. A client is an
// IPv4 address, or an IPv6 address's /64 (one subscriber's usual share).
//
// The table of clients is bounded. When it is full, a new client takes the
// place of the least recently seen one if that one's bucket has refilled (it
// then behaves as a new client would anyway); otherwise it draws from one
// bucket shared by every client that finds no room, so the limit holds
// however many addresses a sender has.
//
// Not thread-safe: the server uses it from its one executor.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "qerno/runtime/clock.h"

namespace qerno::relay_server::detail {

class RateLimiter {
 public:
  RateLimiter(double per_second, double burst, std::size_t max_tracked);

  // True when `address` may open a connection now (and takes its token).
  bool allow(const boost::asio::ip::address& address, runtime::Clock::time_point now);

  // Forgets clients whose bucket has refilled: they behave as new ones.
  void sweep(runtime::Clock::time_point now);

  // Clients with a bucket of their own (at most max_tracked).
  std::size_t tracked() const { return clients_.size(); }

  // The client `address` counts as: itself, or for IPv6 its /64 (an
  // IPv4-mapped IPv6 address counts as its IPv4 address).
  static boost::asio::ip::address client_of(const boost::asio::ip::address& address);

 private:
  struct Bucket {
    double tokens = 0;
    runtime::Clock::time_point last;
  };
  struct Client {
    Bucket bucket;
    std::list<boost::asio::ip::address>::iterator seen;  // its place in by_last_seen_
  };
  double level(const Bucket& bucket, runtime::Clock::time_point now) const;
  bool full(const Bucket& bucket, runtime::Clock::time_point now) const;
  // Takes a token from `bucket` when it has one.
  bool take(Bucket& bucket, runtime::Clock::time_point now);

  double per_second_;
  double burst_;
  std::size_t max_tracked_;
  std::unordered_map<boost::asio::ip::address, Client> clients_;
  std::list<boost::asio::ip::address> by_last_seen_;  // least recently seen first
  Bucket overflow_;                                   // shared by the clients without room
};

}  // namespace qerno::relay_server::detail
