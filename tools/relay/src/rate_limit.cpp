#include "rate_limit.h"

#include <algorithm>
#include <chrono>

namespace qerno::relay_server::detail {

namespace {

// The bytes of an IPv6 address that name its network (its /64).
constexpr std::size_t kIpv6NetworkBytes = 8;

}  // namespace

RateLimiter::RateLimiter(double per_second, double burst, std::size_t max_tracked)
    : per_second_(per_second),
      burst_(std::max(burst, 1.0)),
      max_tracked_(max_tracked),
      overflow_{burst_, {}} {}

boost::asio::ip::address RateLimiter::client_of(const boost::asio::ip::address& address) {
  if (!address.is_v6()) {
    return address;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + kIpv6NetworkBytes, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

double RateLimiter::level(const Bucket& bucket, runtime::Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - bucket.last).count();
  return std::min(burst_, bucket.tokens + std::max(seconds, 0.0) * per_second_);
}

bool RateLimiter::full(const Bucket& bucket, runtime::Clock::time_point now) const {
  return level(bucket, now) >= burst_;
}

bool RateLimiter::take(Bucket& bucket, runtime::Clock::time_point now) {
  bucket.tokens = level(bucket, now);
  bucket.last = now;
  if (bucket.tokens < 1.0) {
    return false;
  }
  bucket.tokens -= 1.0;
  return true;
}

bool RateLimiter::allow(const boost::asio::ip::address& address, runtime::Clock::time_point now) {
  const auto client = client_of(address);
  auto it = clients_.find(client);
  if (it != clients_.end()) {
    by_last_seen_.splice(by_last_seen_.end(), by_last_seen_, it->second.seen);
    return take(it->second.bucket, now);
  }
  if (clients_.size() >= max_tracked_) {
    // Forgetting a refilled bucket loses nothing; forgetting any other would
    // hand its client a fresh burst.
    if (by_last_seen_.empty() || !full(clients_.at(by_last_seen_.front()).bucket, now)) {
      return take(overflow_, now);
    }
    clients_.erase(by_last_seen_.front());
    by_last_seen_.pop_front();
  }
  const auto seen = by_last_seen_.insert(by_last_seen_.end(), client);
  it = clients_.emplace(client, Client{Bucket{burst_, now}, seen}).first;
  return take(it->second.bucket, now);
}

void RateLimiter::sweep(runtime::Clock::time_point now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (full(it->second.bucket, now)) {
      by_last_seen_.erase(it->second.seen);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qerno::relay_server::detail
