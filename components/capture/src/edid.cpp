#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "qerno/capture/capture_service.h"

namespace qerno::capture {

namespace {

constexpr std::size_t kBaseBlockBytes = 128;
constexpr std::array<std::uint8_t, 8> kHeader{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
// Four 18-byte descriptors follow the fixed fields of the base block.
constexpr std::array<std::size_t, 4> kDescriptorOffsets{54, 72, 90, 108};
constexpr std::size_t kDescriptorTextOffset = 5;
constexpr std::size_t kDescriptorTextBytes = 13;
constexpr std::uint8_t kMonitorNameTag = 0xfc;

}  // namespace

std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
  if (edid.size() < kBaseBlockBytes || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) {
    return std::nullopt;
  }
  for (const std::size_t at : kDescriptorOffsets) {
    const auto d = edid.subspan(at, 18);
    // A display descriptor has a zero pixel clock; byte 3 is its tag.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kMonitorNameTag) {
      continue;
    }
    std::string name;
    for (std::size_t i = 0; i < kDescriptorTextBytes; ++i) {
      const std::uint8_t c = d[kDescriptorTextOffset + i];
      if (c == '\n') {
        break;
      }
      // The text is printable ASCII; anything else is dropped so the name
      // stays valid UTF-8.
      if (c >= 0x20 && c < 0x7f) {
        name.push_back(static_cast<char>(c));
      }
    }
    while (!name.empty() && name.back() == ' ') {
      name.pop_back();
    }
    while (!name.empty() && name.front() == ' ') {
      name.erase(name.begin());
    }
    if (!name.empty()) {
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace qerno::capture
