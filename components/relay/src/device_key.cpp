#include "qerno/relay/device_key.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qerno::relay {
namespace {

// libsodium must be initialised once before its random source and its
// implementations are chosen; later calls are cheap and thread-safe.
void ensure_sodium() {
  if (sodium_init() < 0) {
    // Without a working random source no key can be trusted.
    std::abort();
  }
}

}  // namespace

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, kSeedBytes> seed) {
  ensure_sodium();
  DeviceKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

DeviceKey DeviceKey::generate() {
  ensure_sodium();
  Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  DeviceKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

DeviceKey::DeviceKey(const DeviceKey& other)
    : secret_(other.secret_), public_key_(other.public_key_) {}

DeviceKey& DeviceKey::operator=(const DeviceKey& other) {
  secret_ = other.secret_;
  public_key_ = other.public_key_;
  return *this;
}

DeviceKey::~DeviceKey() {
  sodium_memzero(secret_.data(), secret_.size());
}

Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
  Signature signature{};
  // Detached Ed25519 signing cannot fail for a key made by libsodium; if it
  // ever did, going on would send a garbage proof, so stop here.
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           secret_.data()) != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return signature;
}

bool verify_signature(std::span<const std::uint8_t, kPublicKeyBytes> key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

}  // namespace qerno::relay
