/*
 * Runs one side of a password-authenticated key exchange on Ed25519 points, in which both sides
 * take the same steps. start turns the password into a scalar, multiplies a fixed point by it and
 * adds the product to a random public point to form its message. finish takes that blinding off
 * the peer's message, multiplies by its own secret scalar and hashes the outcome with both points.
 * A wrong password gives no error here: the two sides just end with different keys.
 */
#include "qerno/session/detail/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "qerno/session/detail/hkdf.h"
#include "qerno/session/sodium.h"

namespace qerno::session::detail {

namespace {

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
constexpr std::size_t kPasswordScalarDrawBytes = 48;  // 32 + 16 for a near-uniform reduction
constexpr std::size_t kWideScalarBytes = crypto_core_ed25519_NONREDUCEDSCALARBYTES;  // 64

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SecretKey sha256(std::span<const std::uint8_t> bytes) {
  SecretKey digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

using Element = std::span<const std::uint8_t, kSpakeElementBytes>;

// The transcript hash over the already hashed password and identity, so a
// side in progress need not keep the password itself.
SecretKey transcript_from_hashes(const SecretKey& password_hash, const SecretKey& identity_hash,
                                 Element own, Element peer, Element k) {
  // The element that is lower in byte order goes first, so both sides hash the same sequence
  // though each calls a different one its own. If own starts with 05 and peer with 03, this side
  // hashes peer first and the other side hashes own first.
  const bool own_first =
      !std::lexicographical_compare(peer.begin(), peer.end(), own.begin(), own.end());
  const Element first = own_first ? own : peer;
  const Element second = own_first ? peer : own;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, password_hash.data(), kKeyBytes);
  crypto_hash_sha256_update(&state, identity_hash.data(), kKeyBytes);
  crypto_hash_sha256_update(&state, first.data(), first.size());
  crypto_hash_sha256_update(&state, second.data(), second.size());
  crypto_hash_sha256_update(&state, k.data(), k.size());
  SecretKey key;
  crypto_hash_sha256_final(&state, key.data());
  sodium_memzero(&state, sizeof state);
  return key;
}

}  // namespace

SecretKey password_scalar(std::span<const std::uint8_t> password) {
  ensure_sodium();
  std::array<std::uint8_t, kPasswordScalarDrawBytes> big_endian{};
  hkdf_sha256({}, password, as_bytes(kPasswordInfo), big_endian);
  // The draw is a big-endian number; libsodium reduces little-endian ones.
  std::array<std::uint8_t, kWideScalarBytes> little_endian{};
  // The last drawn byte lands at index 0 as the least significant. Bytes 48 to 63 stay zero, so
  // the 64-byte input has the same value as the 48-byte draw.
  std::reverse_copy(big_endian.begin(), big_endian.end(), little_endian.begin());
  SecretKey scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), little_endian.data());
  sodium_memzero(big_endian.data(), big_endian.size());
  sodium_memzero(little_endian.data(), little_endian.size());
  return scalar;
}

SecretKey transcript_key(std::span<const std::uint8_t> password,
                         std::span<const std::uint8_t> identity,
                         std::span<const std::uint8_t, kSpakeElementBytes> own,
                         std::span<const std::uint8_t, kSpakeElementBytes> peer,
                         std::span<const std::uint8_t, kSpakeElementBytes> k) {
  ensure_sodium();
  return transcript_from_hashes(sha256(password), sha256(identity), own, peer, k);
}

std::optional<Spake2> Spake2::start(std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> identity,
                                    const RandomSource& random) {
  ensure_sodium();
  Spake2 side;
  const SecretKey pw = password_scalar(password);
  side.password_hash_ = sha256(password);
  side.identity_hash_ = sha256(identity);

  std::array<std::uint8_t, kSpakeScalarDrawBytes> draw{};
  random(draw);
  // The reduction reads 64 bytes, so the draw must not be shorter than that.
  crypto_core_ed25519_scalar_reduce(side.x_.data(), draw.data());
  sodium_memzero(draw.data(), draw.size());

  std::array<std::uint8_t, kSpakeElementBytes> x_base{};
  // Computes message = x*B + pw*S and keeps pw*S for finish. The noclamp calls use the scalars as
  // reduced; clamping would alter their bits. A zero scalar makes libsodium return an error, and
  // start then gives nullopt.
  const bool ok =
      crypto_scalarmult_ed25519_base_noclamp(x_base.data(), side.x_.data()) == 0 &&
      crypto_scalarmult_ed25519_noclamp(side.pw_blind_.data(), pw.data(),
                                        kSymmetricElement.data()) == 0 &&
      crypto_core_ed25519_add(side.message_.data() + 1, x_base.data(), side.pw_blind_.data()) == 0;
  sodium_memzero(x_base.data(), x_base.size());
  if (!ok) {
    return std::nullopt;
  }
  side.message_[0] = kSpakeSymmetricSide;
  return side;
}

std::optional<SecretKey> Spake2::finish(std::span<const std::uint8_t> peer_message) const {
  // The size test comes first, so an empty message is refused before its first byte is read, and
  // the fixed-size subspan below stays in range.
  if (peer_message.size() != kSpakeMessageBytes || peer_message[0] != kSpakeSymmetricSide) {
    return std::nullopt;
  }
  const auto peer = peer_message.subspan<1, kSpakeElementBytes>();
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
    return std::nullopt;
  }
  // K = x * (Y - pw*S)
  SecretKey unblinded;
  SecretKey k;
  // With Y = y*B + pw*S, the subtraction leaves y*B, and both sides reach x*y*B. If the peer sent
  // exactly pw*S, the difference is the identity and the multiplication fails.
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), pw_blind_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) {
    return std::nullopt;
  }
  const auto own = std::span<const std::uint8_t>(message_).subspan<1, kSpakeElementBytes>();
  return transcript_from_hashes(password_hash_, identity_hash_, own, peer, k.bytes());
}

}  // namespace qerno::session::detail
