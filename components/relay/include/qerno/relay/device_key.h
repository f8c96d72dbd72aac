// DeviceKey: a computer's Ed25519 signing key (RFC 8032, plain variant),
// made from a 32-byte seed. The relay knows a host by its public key; the key
// signs the relay's challenges during registration and device listing.
//
// The secret half is wiped when a DeviceKey dies; every copy wipes its own.
// A const DeviceKey is safe to use from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qerno::relay {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using Seed = std::array<std::uint8_t, kSeedBytes>;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

class DeviceKey {
 public:
  // The standard Ed25519 key of this seed: the same seed, the same key.
  static DeviceKey from_seed(std::span<const std::uint8_t, kSeedBytes> seed);
  // A new key from the operating system's random source.
  static DeviceKey generate();

  DeviceKey(const DeviceKey& other);
  DeviceKey& operator=(const DeviceKey& other);
  ~DeviceKey();

  const PublicKey& public_key() const { return public_key_; }
  // The 64-byte signature of message.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  DeviceKey() = default;

  // libsodium's secret key form: the seed followed by the public key.
  std::array<std::uint8_t, kSeedBytes + kPublicKeyBytes> secret_{};
  PublicKey public_key_{};
};

// True when signature is a valid Ed25519 signature of message by key.
bool verify_signature(std::span<const std::uint8_t, kPublicKeyBytes> key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

}  // namespace qerno::relay
