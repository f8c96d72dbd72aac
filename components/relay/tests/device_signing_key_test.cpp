/*
 * Checks the signing key against a published Ed25519 vector, then with freshly generated keys,
 * whose values differ on each run. The generated-key tests therefore compare results with each
 * other, not with constants. Between them they cover both move construction and move assignment.
 */
#include "qerno/relay/device_signing_key.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qerno::relay {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Testing i + 1 avoids size() - 1, which would wrap on empty text. An odd last digit is dropped:
  // "abc" yields the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(DeviceSigningKey, MatchesRfc8032Vector) {
  const auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The fixed-extent span needs 32 readable bytes, which the 64 hex digits above supply.
  const auto key = DeviceSigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const auto pk = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(std::vector<std::uint8_t>(key.public_key().begin(), key.public_key().end()), pk);
  const Signature sig = key.sign({});
  EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(DeviceSigningKey, VerifyAcceptsOnlyTheRightKeyMessageAndLength) {
  DeviceSigningKey key = DeviceSigningKey::generate();
  const DeviceSigningKey other = DeviceSigningKey::generate();
  const std::vector<std::uint8_t> message = {1, 2, 3};
  const Signature sig = key.sign(message);
  EXPECT_TRUE(verify_signature(key.public_key(), message, sig));
  EXPECT_FALSE(verify_signature(other.public_key(), message, sig));
  EXPECT_FALSE(verify_signature(key.public_key(), std::vector<std::uint8_t>{1, 2, 4}, sig));
  // One byte short, 63 instead of 64, with the bytes that remain unchanged, so only the length can
  // cause the rejection.
  EXPECT_FALSE(verify_signature(key.public_key(), message,
                                std::span<const std::uint8_t>(sig.data(), sig.size() - 1)));
  // Copied before the move, because the source's public key is cleared by it.
  const proto::DevicePublicKey public_key = key.public_key();
  const DeviceSigningKey moved = std::move(key);
  // Comparing signatures directly works because Ed25519 is deterministic: same key and message,
  // same bytes.
  EXPECT_EQ(moved.sign(message), sig);
  EXPECT_EQ(moved.public_key(), public_key);
}

// The key moved from keeps nothing: no public key, and what it signs no
// longer verifies under the key it had.
TEST(DeviceSigningKey, MovedFromKeyIsWiped) {
  DeviceSigningKey key = DeviceSigningKey::generate();
  const proto::DevicePublicKey public_key = key.public_key();
  // Starts with a key of its own, so the assignment has to replace a live key.
  DeviceSigningKey target = DeviceSigningKey::generate();
  target = std::move(key);
  const std::vector<std::uint8_t> message = {7, 8, 9};
  EXPECT_EQ(key.public_key(), proto::DevicePublicKey{});  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(verify_signature(public_key, message, key.sign(message)));
  EXPECT_TRUE(verify_signature(public_key, message, target.sign(message)));
}

}  // namespace
}  // namespace qerno::relay
