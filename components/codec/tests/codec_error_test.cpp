/*
 * Pins the exact wording of codec error messages: each table row builds a CodecError from one of
 * its variants and compares message() with the full expected string.
 */
#include "qerno/codec/codec_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qerno::codec {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Catches a byte count narrowed on its way into the text: cut to 32 bits, this value would print
// as 4294967295.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(CodecErrorTest, EveryVariantHasItsText) {
  // In "0x4294967295" the x separates width 0 from the height; it is not a hex prefix.
  const struct {
    CodecError error;
    std::string text;
  } cases[] = {
      {CodecError::BadFrameSize{16385, 100}, "bad frame size 16385x100"},
      {CodecError::BadFrameSize{0, kU32Max}, "bad frame size 0x4294967295"},
      {CodecError::PixelBufferSize{27999, 28000}, "pixel buffer is 27999 bytes, expected 28000"},
      {CodecError::PixelBufferSize{kU64Max, 4},
       "pixel buffer is 18446744073709551615 bytes, expected 4"},
      {CodecError::TileOutOfBounds{60, 64}, "tile at 60,64 is outside the frame or misaligned"},
      {CodecError::TileOutOfBounds{kU32Max, 0},
       "tile at 4294967295,0 is outside the frame or misaligned"},
      {CodecError::TileSize{}, "tile data does not decompress to its size"},
      {CodecError::NeedKeyframe{}, "a keyframe is needed first"},
      {CodecError::OutOfMemory{16384, 16384}, "not enough memory for a 16384x16384 frame"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong text does not hide mismatches in later rows.
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace qerno::codec
