// Feeds arbitrary bytes to the account assertion reader, both as a whole
// assertion text and as an already decoded claims payload, and checks that
// whatever it accepts keeps the promises its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qerno/relay/assertion.h"

namespace {

bool is_uuid_text(std::string_view sub) {
  if (sub.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < sub.size(); ++i) {
    const char c = sub[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool lower_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen_place ? c != '-' : !lower_hex) {
      return false;
    }
  }
  return true;
}

void check_accepted(const qerno::relay::AssertionClaims& claims) {
  if (!is_uuid_text(claims.sub) || claims.name.empty() || claims.name.size() > 32 ||
      claims.exp < claims.iat) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto claims = qerno::relay::parse_assertion(text)) {
    if (size > qerno::relay::kMaxAssertionBytes) {
      std::abort();
    }
    check_accepted(*claims);
  }
  if (const auto claims = qerno::relay::check_claims(std::span<const std::uint8_t>(data, size))) {
    check_accepted(*claims);
  }
  if (const auto key = qerno::relay::decode_device_key(text)) {
    // Only the one canonical spelling of a key is accepted.
    if (qerno::relay::encode_device_key(*key) != text) {
      std::abort();
    }
  }
  return 0;
}
