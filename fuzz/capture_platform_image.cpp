// Feeds what an X server (or a monitor, through it) hands the capture layer:
// an EDID block to read a monitor name from, and an image with the sizes
// and channel masks the server reports, to pack as RGBA.
//
// Input layout, missing bytes read as zero: width u8, height u8, stride
// u16 little-endian, bytes per pixel u8, byte order u8 (bit 0), the three
// masks as u32 little-endian, then the pixel bytes (also read as the EDID).
// Checks: a packed image holds exactly width x height x 4 bytes with every
// fourth byte 255; a monitor name is printable ASCII without spaces at
// either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qerno/capture/capture_service.h"

namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t take(std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t byte = at_ < bytes_.size() ? bytes_[at_] : 0;
      value |= byte << (8 * i);
      ++at_;
    }
    return value;
  }
  std::span<const std::uint8_t> rest() const {
    return at_ < bytes_.size() ? bytes_.subspan(at_) : std::span<const std::uint8_t>();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader reader({data, size});
  qerno::capture::PlatformImage image;
  image.width = reader.take(1);
  image.height = reader.take(1);
  image.stride = reader.take(2);
  image.layout.bytes_per_pixel = reader.take(1);
  image.layout.most_significant_first = (reader.take(1) & 1) != 0;
  image.layout.red_mask = reader.take(4);
  image.layout.green_mask = reader.take(4);
  image.layout.blue_mask = reader.take(4);
  image.bytes = reader.rest();

  if (const auto packed = qerno::capture::to_rgba(image)) {
    if (packed->pixels.size() != std::size_t{image.width} * image.height * 4) {
      std::abort();
    }
    for (std::size_t i = 3; i < packed->pixels.size(); i += 4) {
      if (packed->pixels[i] != 255) {
        std::abort();
      }
    }
  }
  if (const auto name = qerno::capture::edid_monitor_name(image.bytes)) {
    if (name->empty() || name->front() == ' ' || name->back() == ' ') {
      std::abort();
    }
    for (const char c : *name) {
      if (c < 0x20 || c > 0x7e) {
        std::abort();
      }
    }
  }
  return 0;
}
