#include "qerno/session/detail/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace qerno::session::detail {

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) {
    return false;
  }
  crypto_auth_hmacsha256_state state;
  std::array<std::uint8_t, kSha256Bytes> prk{};
  std::array<std::uint8_t, kSha256Bytes> block{};

  // Extract. An empty salt is HMAC under an empty key, which is the same as
  // the RFC's string of zeros: HMAC pads every key to its block with zeros.
  // libsodium declares the key pointer non-null even for an empty key.
  static constexpr std::uint8_t kNoSalt = 0;
  crypto_auth_hmacsha256_init(&state, salt.empty() ? &kNoSalt : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, input_key.data(), input_key.size());
  crypto_auth_hmacsha256_final(&state, prk.data());

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
  std::size_t produced = 0;
  for (std::uint8_t counter = 1; produced < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    if (counter > 1) {
      crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    }
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    const std::size_t take = std::min(block.size(), out.size() - produced);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(produced));
    produced += take;
  }

  sodium_memzero(&state, sizeof state);
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  return true;
}

}  // namespace qerno::session::detail
