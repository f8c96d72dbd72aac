/*
 * Exercises the registry directly, with no sockets, under limits so small that one more call
 * forces it to drop or refuse something. Every test starts from its own empty registry, fills it
 * with id_for, go_online and bind_to_account, and reads the outcome back through the lookups. The
 * order of calls is part of each case, since it decides who holds a place when a limit is reached.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_ids.h"

namespace qerno::relay_server::detail {
namespace {

// Every byte of the key is n, so equal numbers mean the same device and different numbers
// different devices.
proto::DevicePublicKey key_of(std::uint8_t n) {
  proto::DevicePublicKey key{};
  key.fill(n);
  return key;
}

class RegistryTest : public testing::Test {
 protected:
  static Limits small_limits() {
    Limits limits;
    limits.max_known_devices = 3;
    limits.max_devices_per_account = 2;
    limits.max_accounts = 2;
    return limits;
  }

  // Asks for the id first because the link carries it. Expects go_online to displace nothing, so a
  // test may use this only for a key that is not online yet.
  std::shared_ptr<HostLink> online(const proto::DevicePublicKey& key) {
    auto [outbox, inbox] = runtime::BoundedQueue<Bytes>::create(1);
    auto link = std::make_shared<HostLink>(HostLink{registry.id_for(key), key, {}, outbox, 0});
    EXPECT_EQ(registry.go_online(link), nullptr);
    return link;
  }

  Registry registry{small_limits()};
};

TEST_F(RegistryTest, AKeyKeepsItsIdAndTheIdComesFromTheKey) {
  const std::uint32_t first = registry.id_for(key_of(1));
  EXPECT_EQ(first, derive_host_id(key_of(1), 0));
  EXPECT_EQ(registry.id_for(key_of(1)), first);
  EXPECT_NE(registry.id_for(key_of(2)), first);
}

TEST_F(RegistryTest, AFullTableForgetsAnOfflineDeviceNeverAnOnlineOne) {
  // Key 1 is the oldest entry, so dropping by age alone would take it; being online has to protect
  // it.
  const auto host = online(key_of(1));
  registry.id_for(key_of(2));
  registry.id_for(key_of(3));
  registry.id_for(key_of(4));  // the table was full: key 2 goes, key 1 is online
  EXPECT_EQ(registry.id_for(key_of(1)), host->id);
  EXPECT_TRUE(registry.is_online(host->id, key_of(1)));
  EXPECT_EQ(registry.online_host(host->id), host);
}

TEST_F(RegistryTest, ANewerRegistrationReplacesTheOlderOne) {
  const auto older = online(key_of(1));
  // The copy has the same id and key but is another object, so the pointer comparisons below tell
  // which of the two links is meant.
  auto newer = std::make_shared<HostLink>(*older);
  EXPECT_EQ(registry.go_online(newer), older);  // the caller closes the older one
  EXPECT_FALSE(registry.go_offline(older));     // the older one's end leaves the newer online
  EXPECT_EQ(registry.online_host(older->id), newer);
  EXPECT_TRUE(registry.go_offline(newer));
  EXPECT_EQ(registry.online_host(older->id), nullptr);
  EXPECT_FALSE(registry.is_online(older->id, key_of(1)));
}

TEST_F(RegistryTest, AccountsListTheirDevicesWithWhoIsOnline) {
  const auto office = online(key_of(1));
  const std::uint32_t laptop = registry.id_for(key_of(2));
  registry.bind_to_account("a", key_of(1), office->id, "office");
  registry.bind_to_account("a", key_of(2), laptop, "laptop");
  registry.bind_to_account("a", key_of(2), laptop, "laptop 2");  // renamed, not added
  // Devices come in the order they were first bound, and the rename keeps its place.
  const std::vector<proto::RelayDevice> expected = {{office->id, "office", true},
                                                    {laptop, "laptop 2", false}};
  EXPECT_EQ(registry.account_devices("a"), expected);
  EXPECT_TRUE(registry.account_devices("nobody").empty());
}

TEST_F(RegistryTest, AFullAccountDropsAnOfflineDeviceOrKeepsWhatItHas) {
  const auto office = online(key_of(1));
  const auto laptop = online(key_of(2));
  registry.bind_to_account("a", key_of(1), office->id, "office");
  registry.bind_to_account("a", key_of(2), laptop->id, "laptop");
  const std::uint32_t third = registry.id_for(key_of(3));
  registry.bind_to_account("a", key_of(3), third, "third");  // both online: not kept
  EXPECT_EQ(registry.account_devices("a").size(), 2U);
  EXPECT_EQ(registry.account_devices("a").back().name, "laptop");

  // Going offline leaves the laptop in the account but makes its place available to the next
  // binding.
  ASSERT_TRUE(registry.go_offline(laptop));
  registry.bind_to_account("a", key_of(3), third, "third");  // the offline laptop goes
  const std::vector<proto::RelayDevice> expected = {{office->id, "office", true},
                                                    {third, "third", false}};
  EXPECT_EQ(registry.account_devices("a"), expected);
}

// One device may belong to several accounts: "a" and "b" take both places, so the binding to "c"
// leaves nothing behind.
TEST_F(RegistryTest, AccountsBeyondTheLimitAreNotKept) {
  const std::uint32_t id = registry.id_for(key_of(1));
  registry.bind_to_account("a", key_of(1), id, "pc");
  registry.bind_to_account("b", key_of(1), id, "pc");
  registry.bind_to_account("c", key_of(1), id, "pc");
  EXPECT_EQ(registry.account_devices("b").size(), 1U);
  EXPECT_TRUE(registry.account_devices("c").empty());
}

}  // namespace
}  // namespace qerno::relay_server::detail
