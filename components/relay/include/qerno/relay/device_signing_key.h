// DeviceSigningKey: a computer's Ed25519 signing key (RFC 8032, plain
// variant), made from a 32-byte seed. The relay knows a host by its public
// key (proto::DevicePublicKey); the signing key answers the relay's
// challenges during registration and device listing.
//
// Move-only: there is one copy of the secret half, which is wiped when the
// key dies or is moved from. Pass it by reference. A const key is safe to use
// from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qerno/proto/relay_message.h"

namespace qerno::relay {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using Seed = std::array<std::uint8_t, kSeedBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

class DeviceSigningKey {
 public:
  // The standard Ed25519 key of this seed: the same seed, the same key.
  static DeviceSigningKey from_seed(std::span<const std::uint8_t, kSeedBytes> seed);
  // A new key from the operating system's random source.
  static DeviceSigningKey generate();

  DeviceSigningKey(DeviceSigningKey&& other) noexcept;
  DeviceSigningKey& operator=(DeviceSigningKey&& other) noexcept;
  DeviceSigningKey(const DeviceSigningKey&) = delete;
  DeviceSigningKey& operator=(const DeviceSigningKey&) = delete;
  ~DeviceSigningKey();

  // All zeros once the key has been moved from.
  const proto::DevicePublicKey& public_key() const { return public_key_; }
  // The 64-byte signature of message.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  DeviceSigningKey() = default;
  void wipe();

  // libsodium's secret key form: the seed followed by the public key.
  std::array<std::uint8_t, kSeedBytes + proto::kDevicePublicKeyBytes> secret_{};
  proto::DevicePublicKey public_key_{};
};

// True when signature is a valid Ed25519 signature of message by key.
bool verify_signature(std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

}  // namespace qerno::relay
