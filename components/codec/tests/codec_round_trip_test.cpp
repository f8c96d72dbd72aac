// Encoder and viewer together: whatever sequence of images the host sees,
// applying the frames gives the viewer the same image byte for byte, delta
// frames carry exactly the tiles that changed, and the threaded encoder
// gives the same bytes as the single-threaded one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/codec/frame_encoder.h"
#include "qerno/codec/tile_grid.h"

namespace qerno::codec {
namespace {

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// Multiples of 64 and not, thin ones, and ones large enough for the
// threaded encoder to share the work.
constexpr Size kSizes[] = {{1, 1},     {64, 64},  {128, 192}, {65, 1},    {1, 65},    {100, 70},
                           {333, 197}, {640, 64}, {63, 129},  {700, 500}, {1030, 260}};

class Screen {
 public:
  Screen(Size size, std::mt19937& random) : size_(size), random_(&random) {
    pixels.assign(std::size_t{size.width} * size.height * 4, 0);
    for (int i = 0; i < 6; ++i) {
      paint_rect(i % 3 == 0);
    }
  }

  // A rectangle of one colour (a window, a button) or of noise (a photo).
  void paint_rect(bool noise) {
    const std::uint32_t x = pick(size_.width);
    const std::uint32_t y = pick(size_.height);
    const std::uint32_t w = 1 + pick(size_.width - x);
    const std::uint32_t h = 1 + pick(size_.height - y);
    const auto colour = static_cast<std::uint32_t>((*random_)());
    for (std::uint32_t row = y; row < y + h; ++row) {
      for (std::uint32_t col = x; col < x + w; ++col) {
        const std::uint32_t value = noise ? static_cast<std::uint32_t>((*random_)()) : colour;
        std::memcpy(&pixels[(std::size_t{row} * size_.width + col) * 4], &value, 4);
      }
    }
  }

  void poke_pixels(int count) {
    for (int i = 0; i < count; ++i) {
      const std::size_t at =
          (std::size_t{pick(size_.height)} * size_.width + pick(size_.width)) * 4;
      pixels[at + pick(4)] ^= static_cast<std::uint8_t>(1 + pick(255));
    }
  }

  std::vector<std::uint8_t> pixels;

 private:
  std::uint32_t pick(std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(*random_);
  }
  Size size_;
  std::mt19937* random_;
};

// Grid tiles with any byte that differs between the two images: the plain
// reading of which tiles a delta frame must carry.
std::vector<Rect> differing_tiles(const std::vector<std::uint8_t>& a,
                                  const std::vector<std::uint8_t>& b, Size size) {
  std::vector<Rect> rects;
  for (std::uint32_t y = 0; y < size.height; y += kTileSize) {
    for (std::uint32_t x = 0; x < size.width; x += kTileSize) {
      const Rect tile{x, y, std::min(kTileSize, size.width - x),
                      std::min(kTileSize, size.height - y)};
      if (codec_testing::rect_pixels(a, size.width, tile) !=
          codec_testing::rect_pixels(b, size.width, tile)) {
        rects.push_back(tile);
      }
    }
  }
  return rects;
}

TEST(CodecRoundTripTest, RandomSequencesOfImages) {
  // Frames large enough for the threaded encoder and decoder to share out
  // (the encoder goes by the image's size, the decoder by the tiles); some
  // of each must occur, or the comparison with one thread proves nothing.
  int shared_images = 0;
  int shared_frames = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 random(seed);
    FrameEncoder single;
    FrameEncoder threaded(EncoderOptions{kMaxCodecThreads});
    FrameBuffer viewer;
    // A second viewer applies on threads of its own, a window of 64 tiles
    // at a time.
    FrameBuffer threaded_viewer;
    TileDecoder decoder(DecoderOptions{.threads = kMaxCodecThreads, .window_tiles = 64});
    std::vector<std::uint8_t> sent;  // the image the viewer should now show
    Size size = kSizes[seed % std::size(kSizes)];
    Screen screen(size, random);

    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " size " +
                   std::to_string(size.width) + "x" + std::to_string(size.height));
      bool force = false;
      switch (random() % 6) {
        case 0:
          break;  // the same image again
        case 1:
          screen.paint_rect(false);
          break;
        case 2:
          screen.poke_pixels(1 + static_cast<int>(random() % 8));
          break;
        case 3:
          screen.paint_rect(true);
          break;
        case 4:
          force = true;
          break;
        case 5:
          size = kSizes[random() % std::size(kSizes)];
          screen = Screen(size, random);
          break;
      }

      const auto frame = compress_frame(single, size.width, size.height,
                                        std::span<const std::uint8_t>(screen.pixels), force);
      auto handed = screen.pixels;
      const auto threaded_frame =
          compress_frame(threaded, size.width, size.height, std::move(handed), force);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      ASSERT_EQ(frame, threaded_frame);
      shared_images += screen.pixels.size() >= kMinBytesToShare ? 1 : 0;

      const bool same_size = sent.size() == screen.pixels.size() && viewer.width == size.width;
      if (!frame->has_value()) {
        EXPECT_FALSE(force);
        EXPECT_EQ(sent, screen.pixels);
        continue;
      }
      const proto::EncodedFrame& encoded = **frame;
      shared_frames += encoded.tiles.size() >= 32 ? 1 : 0;
      EXPECT_EQ(encoded.keyframe, force || !same_size);
      if (!encoded.keyframe) {
        EXPECT_EQ(codec_testing::rects_of(encoded), differing_tiles(sent, screen.pixels, size));
      }

      const auto written = apply_frame(viewer, encoded);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(*written, codec_testing::rects_of(encoded));
      ASSERT_EQ(viewer.width, size.width);
      ASSERT_EQ(viewer.height, size.height);
      ASSERT_TRUE(std::equal(viewer.pixels.begin(), viewer.pixels.end(), screen.pixels.begin(),
                             screen.pixels.end()));
      const auto threaded_written = apply_frame(threaded_viewer, encoded, decoder);
      ASSERT_TRUE(threaded_written.has_value()) << threaded_written.error().message();
      EXPECT_EQ(*threaded_written, *written);
      ASSERT_TRUE(std::equal(threaded_viewer.pixels.begin(), threaded_viewer.pixels.end(),
                             screen.pixels.begin(), screen.pixels.end()));
      sent = screen.pixels;
    }
  }
  EXPECT_GT(shared_images, 10);
  EXPECT_GT(shared_frames, 10);
}

}  // namespace
}  // namespace qerno::codec
