// The relay server's small parts: host ID derivation, the per-address rate
// limit, assertion verification and the listen address.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <set>
#include <string>

#include "account_check.h"
#include "host_ids.h"
#include "qerno/relay/assertion.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/relay_server/server.h"
#include "rate_limit.h"

namespace qerno::relay_server {
namespace {

using namespace std::chrono_literals;

TEST(HostIds, NineDigitsStableAndDistinctPerAttempt) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const proto::DevicePublicKey key = relay::DeviceSigningKey::generate().public_key();
    const std::uint32_t id = detail::derive_host_id(key, 0);
    EXPECT_GE(id, 100000000U);
    EXPECT_LE(id, 999999999U);
    EXPECT_EQ(detail::derive_host_id(key, 0), id);
    EXPECT_NE(detail::derive_host_id(key, 1), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200U);
}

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

TEST(RateLimiter, TableStaysBounded) {
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  detail::RateLimiter limiter(1.0, 1.0, 2);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(limiter.allow(boost::asio::ip::make_address_v4(static_cast<std::uint32_t>(i)), t0));
  }
  EXPECT_EQ(limiter.tracked(), 2U);
}

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

std::string assertion(const relay::DeviceSigningKey& signer, const proto::DevicePublicKey& device,
                      std::uint64_t exp) {
  const std::string payload =
      b64(R"({"v":1,"aud":"qernoremote","sub":"0123abcd-4567-89ef-0123-456789abcdef",)"
          R"("name":"Ada","dk":")" +
          relay::encode_device_key(device) + R"(","iat":1000,"exp":)" + std::to_string(exp) + "}");
  const auto sig =
      signer.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return payload + "." + b64(std::string_view(reinterpret_cast<const char*>(sig.data()), 64));
}

TEST(VerifyAssertion, SignatureOverPayloadTextAndExpiry) {
  const relay::DeviceSigningKey service = relay::DeviceSigningKey::generate();
  const relay::DeviceSigningKey impostor = relay::DeviceSigningKey::generate();
  const proto::DevicePublicKey device = relay::DeviceSigningKey::generate().public_key();

  const auto good =
      detail::verify_assertion(assertion(service, device, 2000), service.public_key(), 2000);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->device_key, device);
  EXPECT_EQ(good->sub, "0123abcd-4567-89ef-0123-456789abcdef");

  EXPECT_FALSE(
      detail::verify_assertion(assertion(service, device, 2000), service.public_key(), 2001));
  EXPECT_FALSE(
      detail::verify_assertion(assertion(impostor, device, 2000), service.public_key(), 1500));

  std::string tampered = assertion(service, device, 2000);
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(detail::verify_assertion(tampered, service.public_key(), 1500));
}

TEST(ParseListenAddress, Forms) {
  struct Case {
    const char* text;
    std::optional<std::string> shown;  // address and port, or none
  };
  const Case cases[] = {
      {"127.0.0.1:21116", "127.0.0.1 21116"},
      {"0.0.0.0:0", "0.0.0.0 0"},
      {"[::1]:5000", "::1 5000"},
      {"::1:5000", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:12x", std::nullopt},
      {"localhost:21116", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = parse_listen_address(c.text);
    ASSERT_EQ(endpoint.has_value(), c.shown.has_value());
    if (endpoint) {
      EXPECT_EQ(endpoint->address().to_string() + " " + std::to_string(endpoint->port()), *c.shown);
    }
  }
}

}  // namespace
}  // namespace qerno::relay_server
