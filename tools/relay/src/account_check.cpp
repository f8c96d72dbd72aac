#include "account_check.h"

#include <span>

namespace qerno::relay_server::detail {

std::optional<relay::AssertionClaims> verify_assertion(std::string_view text,
                                                       const proto::DevicePublicKey& account_key,
                                                       std::uint64_t unix_now) {
  auto claims = relay::parse_assertion(text);
  if (!claims) {
    return std::nullopt;
  }
  // parse_assertion found the full stop and a 64-byte signature after it.
  const std::size_t dot = text.find('.');
  const std::string_view signed_part = text.substr(0, dot);
  const auto signature = relay::decode_base64url(text.substr(dot + 1));
  if (!signature ||
      !relay::verify_signature(
          account_key,
          std::span(reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()),
          *signature)) {
    return std::nullopt;
  }
  if (claims->exp < unix_now) {
    return std::nullopt;
  }
  return std::move(*claims);
}

}  // namespace qerno::relay_server::detail
