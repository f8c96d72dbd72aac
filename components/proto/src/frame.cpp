#include "qerno/proto/frame.h"

#include <algorithm>

namespace qerno::proto {

std::expected<std::vector<std::uint8_t>, ProtoError> encode_frame(
    std::span<const std::uint8_t> body) {
  if (body.size() > MAX_FRAME_LEN) {
    return std::unexpected(ProtoError::frame_too_large(body.size()));
  }
  const auto prefix = detail::frame_prefix(static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> out(prefix.size() + body.size());
  std::copy(body.begin(), body.end(), std::copy(prefix.begin(), prefix.end(), out.begin()));
  return out;
}

}  // namespace qerno::proto
