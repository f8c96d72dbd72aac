// HKDF-SHA-256 (RFC 5869) over libsodium's streaming HMAC-SHA-256, which,
// unlike the one-shot call, takes keys of any length: the password-mode
// key-exchange identity used as the salt is longer than HMAC's block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qerno::session::detail {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kHkdfMaxOutput = 255 * kSha256Bytes;

// Extracts with `salt` (empty allowed) from `input_key`, then expands with
// `info` to fill `out`. False, with `out` untouched, only when `out` is
// longer than kHkdfMaxOutput. Every intermediate secret is wiped.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace qerno::session::detail
