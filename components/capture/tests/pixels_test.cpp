/*
 * Checks to_rgba(), which turns captured rows of varying pixel layout into tightly packed RGBA
 * with alpha 255. The tests cover byte orders, row padding, refused layouts and sizes, and the
 * form that writes into an image the caller already holds. That second form is compared with the
 * first, whose output is checked against literal values or a formula.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qerno/capture/capture_service.h"

namespace qerno::capture {
namespace {

// Two pixels, (0x11, 0x22, 0x33) and (0xa1, 0xb2, 0xc3), as each layout
// stores them; the padding byte is 0x00 or 0x7f and must never become alpha.
struct Case {
  const char* name;
  // Bytes per pixel, whether the most significant byte comes first, then the red, green and blue
  // masks. For "bgrx" the bytes 33 22 11 00 read as 0x00112233, and the mask 0xff0000 picks out
  // red 0x11.
  PixelLayout layout;
  std::vector<std::uint8_t> bytes;
};

TEST(ToRgba, EveryByteOrderAndPixelSizeGivesTheSameColours) {
  const std::vector<Case> cases = {
      {"bgrx",
       {4, false, 0xff0000, 0xff00, 0xff},
       {0x33, 0x22, 0x11, 0x00, 0xc3, 0xb2, 0xa1, 0x7f}},
      {"xrgb msb",
       {4, true, 0xff0000, 0xff00, 0xff},
       {0x00, 0x11, 0x22, 0x33, 0x7f, 0xa1, 0xb2, 0xc3}},
      {"rgbx",
       {4, false, 0xff, 0xff00, 0xff0000},
       {0x11, 0x22, 0x33, 0x00, 0xa1, 0xb2, 0xc3, 0x7f}},
      {"bgr", {3, false, 0xff0000, 0xff00, 0xff}, {0x33, 0x22, 0x11, 0xc3, 0xb2, 0xa1}},
      {"rgb msb", {3, true, 0xff0000, 0xff00, 0xff}, {0x11, 0x22, 0x33, 0xa1, 0xb2, 0xc3}},
  };
  const std::vector<std::uint8_t> expected = {0x11, 0x22, 0x33, 255, 0xa1, 0xb2, 0xc3, 255};
  for (const auto& c : cases) {
    // With a single row, the stride is simply the size of the data: 8 bytes for the 4-byte
    // layouts, 6 for the 3-byte ones.
    const PlatformImage image{2, 1, c.bytes.size(), c.layout, c.bytes};
    const auto packed = to_rgba(image);
    ASSERT_TRUE(packed.has_value()) << c.name << ": " << packed.error();
    EXPECT_EQ(packed->pixels, expected) << c.name;
  }
}

TEST(ToRgba, RowPaddingIsSkipped) {
  // 1 x 2 pixels, rows 8 bytes apart.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 9, 9, 9, 9, 4, 5, 6, 0};
  // The last row carries no padding: 8 + 4 = 12 bytes are enough, so a size check must not ask for
  // 2 x 8. A 9 in the result would mean that padding was read as a pixel.
  const auto packed = to_rgba({1, 2, 8, PixelLayout{}, bytes});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
}

TEST(ToRgba, WideImagesTakeTheFastPathCorrectly) {
  // Long enough for any vectorised loop and its tail.
  constexpr std::uint32_t kWidth = 37;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    // The largest value is 36 + 200 = 236, so nothing wraps, and the three channels of a pixel
    // always differ.
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x + 100),
                               static_cast<std::uint8_t>(x + 200), 0});
  }
  const auto packed = to_rgba({kWidth, 1, bytes.size(), PixelLayout{}, bytes});
  ASSERT_TRUE(packed.has_value());
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    EXPECT_EQ(packed->pixels[x * 4], static_cast<std::uint8_t>(x + 200));
    EXPECT_EQ(packed->pixels[x * 4 + 1], static_cast<std::uint8_t>(x + 100));
    EXPECT_EQ(packed->pixels[x * 4 + 2], static_cast<std::uint8_t>(x));
    EXPECT_EQ(packed->pixels[x * 4 + 3], 255);
  }
}

TEST(ToRgba, RefusesWhatItCannotRead) {
  const std::vector<std::uint8_t> bytes(64, 0);
  struct Bad {
    const char* name;
    PlatformImage image;
  };
  // Each case breaks one rule. A 3-byte pixel has no bits 24 to 31 for the mask 0xff000000; four
  // 4-byte pixels need a stride of 16, not 12; five rows of 16 bytes need 80 bytes, and there are
  // 64.
  const std::vector<Bad> cases = {
      {"16-bit pixels", {2, 1, 4, {2, false, 0xf800, 0x7e0, 0x1f}, bytes}},
      {"10-bit channels", {2, 1, 8, {4, false, 0x3ff00000, 0xffc00, 0x3ff}, bytes}},
      {"two channels in one byte", {2, 1, 8, {4, false, 0xff, 0xff, 0xff00}, bytes}},
      {"mask beyond the pixel", {2, 1, 6, {3, false, 0xff000000, 0xff00, 0xff}, bytes}},
      {"stride below a row", {4, 1, 12, PixelLayout{}, bytes}},
      {"bytes too short", {4, 5, 16, PixelLayout{}, bytes}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(to_rgba(c.image).has_value()) << c.name;
  }
}

TEST(ToRgba, AReusedImageGivesTheSamePictureWhateverItHeld) {
  // Wide enough for the vectorised path and its tail, in the fast layout and
  // in a 3-byte one, each with row padding.
  constexpr std::uint32_t kWidth = 37;
  constexpr std::uint32_t kHeight = 3;
  struct Source {
    const char* name;
    PixelLayout layout;
  };
  const std::vector<Source> sources = {{"bgrx", PixelLayout{}},
                                       {"rgb msb", {3, true, 0xff0000, 0xff00, 0xff}}};
  struct Held {
    const char* name;
    CapturedImage image;
  };
  const std::vector<Held> helds = {
      {"nothing", {}},
      {"same size, old pixels",
       {kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4, 0xee)}},
      {"larger, old pixels", {64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0x5a)}},
      {"smaller, old pixels", {2, 2, std::vector<std::uint8_t>(2 * 2 * 4, 0x33)}},
  };
  for (const auto& source : sources) {
    // The 5 extra bytes give strides of 153 and 116, which are no multiples of the pixel size, so
    // rows read without regard to the stride come out shifted.
    const std::size_t stride = std::size_t{kWidth} * source.layout.bytes_per_pixel + 5;
    std::vector<std::uint8_t> bytes(stride * kHeight);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The factor 7 is odd, so the values repeat only after 256 bytes. Padding and the unused
      // fourth byte mostly hold non-zero values too, which shows up if they leak into the result.
      bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const PlatformImage platform{kWidth, kHeight, stride, source.layout, bytes};
    const auto fresh = to_rgba(platform);
    ASSERT_TRUE(fresh.has_value()) << source.name;
    for (const auto& held : helds) {
      // A copy, because each held image serves again for the next source layout.
      CapturedImage image = held.image;
      ASSERT_TRUE(to_rgba(platform, image).has_value()) << source.name << ", " << held.name;
      EXPECT_EQ(image.width, kWidth) << source.name << ", " << held.name;
      EXPECT_EQ(image.height, kHeight) << source.name << ", " << held.name;
      EXPECT_EQ(image.pixels, fresh->pixels) << source.name << ", " << held.name;
    }
  }
}

TEST(ToRgba, AFailureLeavesTheReusedImageAsItWas) {
  // Five rows of 16 bytes need 80 bytes, so the call must fail before it resizes or writes the
  // caller's image.
  const std::vector<std::uint8_t> bytes(8, 0);
  CapturedImage image{1, 1, {1, 2, 3, 4}};
  EXPECT_FALSE(to_rgba({4, 5, 16, PixelLayout{}, bytes}, image).has_value());
  EXPECT_EQ(image.width, 1U);
  EXPECT_EQ(image.height, 1U);
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(ToRgba, AnEmptyImageIsEmpty) {
  // Zero size with zero stride and no data counts as success, not as a stride or length error.
  const auto packed = to_rgba({0, 0, 0, PixelLayout{}, {}});
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(packed->pixels.empty());
}

}  // namespace
}  // namespace qerno::capture
