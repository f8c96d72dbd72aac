#include "rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qerno::relay_server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenSteadyRatePerAddress) {
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  const auto b = boost::asio::ip::make_address("10.0.0.2");
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  detail::RateLimiter limiter(1.0, 3.0, 16);
  EXPECT_TRUE(limiter.allow(a, t0));
  EXPECT_TRUE(limiter.allow(a, t0));
  EXPECT_TRUE(limiter.allow(a, t0));
  EXPECT_FALSE(limiter.allow(a, t0));
  EXPECT_TRUE(limiter.allow(b, t0));  // another address has its own bucket
  EXPECT_FALSE(limiter.allow(a, t0 + 999ms));
  EXPECT_TRUE(limiter.allow(a, t0 + 1000ms + 999ms));
  EXPECT_FALSE(limiter.allow(a, t0 + 1000ms + 999ms));

  limiter.sweep(t0 + 2s);
  EXPECT_EQ(limiter.tracked(), 1U);  // b has refilled, a has not
  limiter.sweep(t0 + 10s);
  EXPECT_EQ(limiter.tracked(), 0U);
}

boost::asio::ip::address v4(std::uint32_t n) {
  return boost::asio::ip::make_address_v4(n);
}

TEST(RateLimiter, TableStaysBoundedAndTheLimitHoldsWhenItIsFull) {
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  detail::RateLimiter limiter(1.0, 3.0, 2);
  EXPECT_TRUE(limiter.allow(v4(1), t0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allow(v4(2), t0));
  }
  // No room: every further address shares one bucket of the same burst.
  int allowed = 0;
  for (std::uint32_t i = 3; i <= 1000; ++i) {
    allowed += limiter.allow(v4(i), t0) ? 1 : 0;
  }
  EXPECT_EQ(allowed, 3);
  EXPECT_EQ(limiter.tracked(), 2U);
  EXPECT_TRUE(limiter.allow(v4(1), t0)) << "a tracked address keeps its own bucket";
  EXPECT_FALSE(limiter.allow(v4(1001), t0 + 999ms));
  EXPECT_TRUE(limiter.allow(v4(1002), t0 + 1s)) << "the shared bucket refills at the rate";
  EXPECT_FALSE(limiter.allow(v4(1003), t0 + 1s));
}

TEST(RateLimiter, ANewAddressTakesTheRoomOfTheOldestRefilledOne) {
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  detail::RateLimiter limiter(1.0, 3.0, 2);
  const auto a = v4(1);
  const auto b = v4(2);
  EXPECT_TRUE(limiter.allow(a, t0));
  EXPECT_TRUE(limiter.allow(b, t0));
  for (std::uint32_t i = 100; i < 103; ++i) {
    EXPECT_TRUE(limiter.allow(v4(i), t0));  // the shared bucket, now empty
  }
  EXPECT_FALSE(limiter.allow(v4(103), t0));

  // One second on, a and b have refilled, the shared bucket holds one token.
  const auto t1 = t0 + 1s;
  const auto c = v4(3);
  const auto d = v4(4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allow(c, t1)) << "c has a bucket of its own, in a's place";
  }
  EXPECT_FALSE(limiter.allow(c, t1));
  EXPECT_TRUE(limiter.allow(d, t1));  // in b's place
  EXPECT_EQ(limiter.tracked(), 2U);
  // c and d have used tokens: a comes back to the shared bucket's last token.
  EXPECT_TRUE(limiter.allow(a, t1));
  EXPECT_FALSE(limiter.allow(b, t1));
}

TEST(RateLimiter, RecentlySeenAddressesKeepTheirPlace) {
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  detail::RateLimiter limiter(1.0, 2.0, 2);
  const auto a = v4(1);
  const auto b = v4(2);
  EXPECT_TRUE(limiter.allow(a, t0));
  EXPECT_TRUE(limiter.allow(b, t0 + 500ms));
  EXPECT_TRUE(limiter.allow(v4(100), t0 + 500ms));  // no room: the shared bucket
  EXPECT_TRUE(limiter.allow(v4(101), t0 + 500ms));
  EXPECT_FALSE(limiter.allow(v4(102), t0 + 500ms));
  EXPECT_TRUE(limiter.allow(a, t0 + 1s));  // a, added first, is now the last seen

  // At t0 + 1500ms b has refilled and a has not: c takes b's place.
  const auto t1 = t0 + 1500ms;
  const auto c = v4(3);
  EXPECT_TRUE(limiter.allow(c, t1));
  EXPECT_TRUE(limiter.allow(c, t1)) << "c has a bucket of its own";
  EXPECT_FALSE(limiter.allow(c, t1));
  EXPECT_TRUE(limiter.allow(a, t1));
  EXPECT_FALSE(limiter.allow(a, t1)) << "a kept its bucket: no fresh burst";
}

TEST(RateLimiter, AnIpv6ClientIsItsSlash64) {
  using boost::asio::ip::make_address;
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  detail::RateLimiter limiter(1.0, 2.0, 16);
  EXPECT_TRUE(limiter.allow(make_address("2001:db8:1:2::1"), t0));
  EXPECT_TRUE(limiter.allow(make_address("2001:db8:1:2:ffff:ffff:ffff:fffe"), t0));
  EXPECT_FALSE(limiter.allow(make_address("2001:db8:1:2::3"), t0)) << "one /64, one bucket";
  EXPECT_TRUE(limiter.allow(make_address("2001:db8:1:3::1"), t0)) << "the next /64 is another";
  EXPECT_EQ(limiter.tracked(), 2U);

  // An IPv4 client reached over a dual-stack socket is still its own address.
  EXPECT_TRUE(limiter.allow(make_address("::ffff:10.0.0.1"), t0));
  EXPECT_TRUE(limiter.allow(make_address("10.0.0.1"), t0));
  EXPECT_FALSE(limiter.allow(make_address("::ffff:10.0.0.1"), t0));
  EXPECT_TRUE(limiter.allow(make_address("::ffff:10.0.0.2"), t0));

  struct Case {
    const char* address;
    const char* client;
  };
  const Case cases[] = {
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "2001:db8:aaaa:bbbb::"},
      {"::1", "::"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::RateLimiter::client_of(make_address(c.address)), make_address(c.client))
        << c.address;
  }
}

}  // namespace
}  // namespace qerno::relay_server
