#include "rate_limit.h"

#include <algorithm>
#include <chrono>

namespace qerno::relay_server::detail {

RateLimiter::RateLimiter(double per_second, double burst, std::size_t max_tracked)
    : per_second_(per_second), burst_(std::max(burst, 1.0)), max_tracked_(max_tracked) {}

double RateLimiter::level(const Bucket& bucket, runtime::Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - bucket.last).count();
  return std::min(burst_, bucket.tokens + std::max(seconds, 0.0) * per_second_);
}

bool RateLimiter::allow(const boost::asio::ip::address& address, runtime::Clock::time_point now) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_tracked_) {
      return true;
    }
    it = buckets_.emplace(address, Bucket{burst_, now}).first;
  }
  Bucket& bucket = it->second;
  bucket.tokens = level(bucket, now);
  bucket.last = now;
  if (bucket.tokens < 1.0) {
    return false;
  }
  bucket.tokens -= 1.0;
  return true;
}

void RateLimiter::sweep(runtime::Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return level(entry.second, now) >= burst_; });
}

}  // namespace qerno::relay_server::detail
