// The end-to-end test's animated 1080p screen, as the frame-path benchmarks
// use it: a band of gradients, no two pixels of a row alike, and the list of
// its 64x64 tiles (every tile changed, as in a keyframe).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qerno/codec/frame_buffer.h"

namespace qerno::bench {

inline constexpr std::uint32_t kScreenWidth = 1920;
inline constexpr std::uint32_t kScreenHeight = 1080;
inline constexpr std::uint32_t kScreenTile = 64;

inline codec::FrameBuffer animated_test_screen() {
  codec::FrameBuffer image;
  image.width = kScreenWidth;
  image.height = kScreenHeight;
  image.pixels = *codec::PixelBuffer::zeroed(std::size_t{kScreenWidth} * kScreenHeight * 4);
  const std::uint32_t step = 5;
  const std::uint32_t band = (step * 24) % kScreenWidth;
  for (std::uint32_t y = 0; y < kScreenHeight; ++y) {
    for (std::uint32_t x = 0; x < kScreenWidth; ++x) {
      const std::uint32_t d = (x + kScreenWidth - band) % kScreenWidth;
      auto* pixel = image.pixels.data() + (std::size_t{y} * kScreenWidth + x) * 4;
      pixel[0] = static_cast<std::uint8_t>(d + y + step);
      pixel[1] = static_cast<std::uint8_t>(step);
      pixel[2] = static_cast<std::uint8_t>(d >> 2);
      pixel[3] = 255;
    }
  }
  return image;
}

inline std::vector<codec::Rect> all_screen_tiles() {
  std::vector<codec::Rect> rects;
  for (std::uint32_t y = 0; y < kScreenHeight; y += kScreenTile) {
    for (std::uint32_t x = 0; x < kScreenWidth; x += kScreenTile) {
      rects.push_back({x, y, std::min(kScreenTile, kScreenWidth - x),
                       std::min(kScreenTile, kScreenHeight - y)});
    }
  }
  return rects;
}

}  // namespace qerno::bench
