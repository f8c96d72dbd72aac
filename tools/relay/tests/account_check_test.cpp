#include "account_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

#include "qerno/relay/assertion.h"
#include "qerno/relay/device_signing_key.h"

namespace qerno::relay_server {
namespace {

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

}  // namespace
}  // namespace qerno::relay_server
