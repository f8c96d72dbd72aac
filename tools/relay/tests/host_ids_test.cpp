#include "host_ids.h"

#include <gtest/gtest.h>

#include <set>

#include "qerno/relay/device_signing_key.h"

namespace qerno::relay_server {
namespace {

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

}  // namespace
}  // namespace qerno::relay_server
