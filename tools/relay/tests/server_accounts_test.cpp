// Hosts bound to an account by the service's signed assertion, and the
// account's device list.
#include "qerno/relay_server/server.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qerno/relay/assertion.h"
#include "qerno/relay/client.h"

#include "server_fixture.h"

namespace qerno::relay_server {
namespace {

using namespace server_testing;

// The account used unless a test passes another sub; assertions with the same sub belong to one
// account.
constexpr const char* kSub = "0123abcd-4567-89ef-0123-456789abcdef";

std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating zero, which must not end up inside the assertion.
  // Three bytes, for example, give a length of 5, cut here to 4 characters.
  out.resize(out.size() - 1);
  return out;
}

// A view without a copy: the text must outlive the span, which is why the callers pass named
// strings.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An assertion as the account service would issue it.
std::string make_assertion(const DeviceSigningKey& service, const proto::DevicePublicKey& device,
                           std::uint64_t exp = kNow + 3600, std::string sub = kSub) {
  // The server's clock stands at kNow, so iat is a minute in its past and the default exp an hour
  // ahead. Nothing is escaped here, so sub must hold no quotes or backslashes.
  const std::string json = R"({"v":1,"aud":"qernoremote","sub":")" + sub +
                           R"(","name":"Ada","dk":")" + relay::encode_device_key(device) +
                           R"(","iat":)" + std::to_string(kNow - 60) + R"(,"exp":)" +
                           std::to_string(exp) + "}";
  const std::string payload = b64(bytes_of(json));
  // The signature covers the encoded text, not the JSON, so encoding has to come first.
  const relay::Signature sig = service.sign(bytes_of(payload));
  return payload + "." + b64(sig);
}

TEST_F(RelayServerTest, AccountBindingStates) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  const DeviceSigningKey stranger = DeviceSigningKey::generate();
  const DeviceSigningKey forger = DeviceSigningKey::generate();
  struct Case {
    const char* what;
    std::optional<tr::RegisterAccount> account;
    AccountState state;
  };
  // All cases register the same key, and those after "valid" still expect Rejected, so a binding
  // made earlier must not show in the state of a later registration.
  const std::vector<Case> cases = {
      {"signed out", std::nullopt, AccountState::Unbound},
      {"valid", tr::RegisterAccount{make_assertion(service_, key.public_key()), "pc"},
       AccountState::Bound},
      {"for another device",
       tr::RegisterAccount{make_assertion(service_, stranger.public_key()), "pc"},
       AccountState::Rejected},
      {"expired", tr::RegisterAccount{make_assertion(service_, key.public_key(), kNow - 1), "pc"},
       AccountState::Rejected},
      {"not signed by the service",
       tr::RegisterAccount{make_assertion(forger, key.public_key()), "pc"}, AccountState::Rejected},
      {"not an assertion", tr::RegisterAccount{"garbage", "pc"}, AccountState::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto registration = run(relay::register_host(address_, key, c.account));
    // A bad assertion costs the host only its account: the registration itself must succeed in
    // every case.
    ASSERT_TRUE(registration) << registration.error().message();
    EXPECT_EQ(registration->account, c.state);
  }
}

TEST_F(RelayServerTest, WithoutServiceKeyAccountsAreDisabled) {
  // Leaves the server without the service's public key. The assertions below are valid, so the
  // refusals come from the server's setup alone.
  start({}, /*accounts=*/false);
  const DeviceSigningKey key = DeviceSigningKey::generate();
  auto registration = run(relay::register_host(
      address_, key, tr::RegisterAccount{make_assertion(service_, key.public_key()), "pc"}));
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->account, AccountState::Disabled);
  auto listed = run(relay::list_devices(address_, key, make_assertion(service_, key.public_key())));
  ASSERT_FALSE(listed);
  EXPECT_EQ(error_text(listed.error()), "the relay refused: AccountsDisabled");
}

TEST_F(RelayServerTest, DeviceListShowsTheAccountsDevicesAndTheirState) {
  start();
  const DeviceSigningKey office = DeviceSigningKey::generate();
  const DeviceSigningKey laptop = DeviceSigningKey::generate();
  const DeviceSigningKey elsewhere = DeviceSigningKey::generate();
  // The untidy name is deliberate: the list further down expects "office pc", with the outer
  // spaces gone and the tab turned into a space.
  auto office_reg = run(relay::register_host(
      address_, office,
      tr::RegisterAccount{make_assertion(service_, office.public_key()), "  office\tpc "}));
  ASSERT_TRUE(office_reg);
  // Kept outside the block because its end destroys the registration and closes the laptop's
  // connection, leaving a device that is bound but offline.
  std::uint32_t laptop_id = 0;
  {
    auto laptop_reg = run(relay::register_host(
        address_, laptop,
        tr::RegisterAccount{make_assertion(service_, laptop.public_key()), "laptop"}));
    ASSERT_TRUE(laptop_reg);
    laptop_id = laptop_reg->host_id;
  }
  // A different sub puts this device in another account. It stays online throughout, so its
  // absence from the list shows that accounts are kept apart.
  auto other_account = run(relay::register_host(
      address_, elsewhere,
      tr::RegisterAccount{make_assertion(service_, elsewhere.public_key(), kNow + 60,
                                         "ffffffff-4567-89ef-0123-456789abcdef"),
                          "other"}));
  ASSERT_TRUE(other_account);
  // The two left are the office and the other account's device. The server notices the close only
  // while the context runs, so without this wait the laptop could still be listed as online.
  run_until([&] { return server_->connection_count() == 2; });  // the laptop left

  // The laptop asks while it is not registered as a host itself: the assertion and its key are
  // enough to get the list, and it finds itself there as offline.
  auto listed = run(relay::list_devices_timed(
      address_, laptop, make_assertion(service_, laptop.public_key()), clock_));
  ASSERT_TRUE(listed) << listed.error().message();
  const std::vector<proto::RelayDevice> expected = {
      {office_reg->host_id, "office pc", true},
      {laptop_id, "laptop", false},
  };
  EXPECT_EQ(*listed, expected);

  // The proof must come from the device the assertion names.
  auto wrong_device =
      run(relay::list_devices(address_, office, make_assertion(service_, laptop.public_key())));
  ASSERT_FALSE(wrong_device);
  EXPECT_EQ(error_text(wrong_device.error()), "the relay refused: BadProof");
  // Text that is no assertion is refused with another reason than a good assertion presented by
  // the wrong device, so a client can tell the two apart.
  auto rejected = run(relay::list_devices(address_, laptop, "not.an-assertion"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(error_text(rejected.error()), "the relay refused: AccountRejected");
}

}  // namespace
}  // namespace qerno::relay_server
