// A per-address limit on new connections: each address has a bucket of
// tokens that refills at a steady rate; a connection takes one token.
// Not thread-safe: the server uses it from its one executor.
#pragma once

#include <cstddef>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "qerno/runtime/clock.h"

namespace qerno::relay_server::detail {

class RateLimiter {
 public:
  RateLimiter(double per_second, double burst, std::size_t max_tracked);

  // True when `address` may open a connection now (and takes its token).
  // Addresses beyond max_tracked pass untracked, so the table stays bounded.
  bool allow(const boost::asio::ip::address& address, runtime::Clock::time_point now);

  // Forgets addresses whose bucket has refilled: they behave as new ones.
  void sweep(runtime::Clock::time_point now);

  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    runtime::Clock::time_point last;
  };
  double level(const Bucket& bucket, runtime::Clock::time_point now) const;

  double per_second_;
  double burst_;
  std::size_t max_tracked_;
  std::unordered_map<boost::asio::ip::address, Bucket> buckets_;
};

}  // namespace qerno::relay_server::detail
