/*
 * Makes Ed25519 key pairs, signs with them and checks detached signatures against a public key.
 * generate() draws a random seed and passes it to from_seed(), which expands it into both halves,
 * so the same seed gives the same pair again. A move copies the pair and then wipes the source
 * through wipe(), which the destructor uses too; a moved-from key holds zeros and must not be used
 * to sign.
 */
#include "qerno/relay/device_signing_key.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "qerno/session/sodium.h"

namespace qerno::relay {

// libsodium gets bare pointers without lengths, so a size mismatch would not show at the calls;
// these checks stop the build instead.
static_assert(kSeedBytes == crypto_sign_SEEDBYTES);
static_assert(proto::kDevicePublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kSeedBytes + proto::kDevicePublicKeyBytes == crypto_sign_SECRETKEYBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);

DeviceSigningKey DeviceSigningKey::from_seed(std::span<const std::uint8_t, kSeedBytes> seed) {
  session::ensure_sodium();
  DeviceSigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

DeviceSigningKey DeviceSigningKey::generate() {
  session::ensure_sodium();
  Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  DeviceSigningKey key = from_seed(seed);
  // The seed is enough to rebuild the secret key, so it is erased too.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

DeviceSigningKey::DeviceSigningKey(DeviceSigningKey&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_) {
  other.wipe();
}

DeviceSigningKey& DeviceSigningKey::operator=(DeviceSigningKey&& other) noexcept {
  // On self-move, wipe() would erase the only copy.
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

DeviceSigningKey::~DeviceSigningKey() {
  wipe();
}

void DeviceSigningKey::wipe() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(public_key_.data(), public_key_.size());
}

Signature DeviceSigningKey::sign(std::span<const std::uint8_t> message) const {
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

bool verify_signature(std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // The verify call takes no signature length and reads crypto_sign_BYTES, so a shorter span must
  // not reach it.
  if (signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

}  // namespace qerno::relay
