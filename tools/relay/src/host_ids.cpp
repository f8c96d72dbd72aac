#include "host_ids.h"

#include <sodium.h>

#include <array>

#include "qerno/proto/names.h"

namespace qerno::relay_server::detail {
namespace {
constexpr std::size_t kDigestBytes = 8;
constexpr std::uint64_t kIdSpan = std::uint64_t{proto::kMaxHostId} - proto::kMinHostId + 1;
}  // namespace

std::uint32_t derive_host_id(const proto::DevicePublicKey& key, std::uint32_t attempt) {
  std::array<std::uint8_t, proto::kDevicePublicKeyBytes + 4> input{};
  std::copy(key.begin(), key.end(), input.begin());
  for (std::size_t i = 0; i < 4; ++i) {
    input[proto::kDevicePublicKeyBytes + i] = static_cast<std::uint8_t>(attempt >> (8 * i));
  }
  std::array<std::uint8_t, kDigestBytes> digest{};
  crypto_generichash(digest.data(), digest.size(), input.data(), input.size(), nullptr, 0);
  std::uint64_t value = 0;
  for (std::uint8_t byte : digest) {
    value = (value << 8) | byte;
  }
  return static_cast<std::uint32_t>(proto::kMinHostId + value % kIdSpan);
}

}  // namespace qerno::relay_server::detail
