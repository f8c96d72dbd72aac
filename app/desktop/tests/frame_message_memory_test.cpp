// What packing a frame message holds in memory: the message is the one copy
// of the pixels it carries, and nothing that grows with the image is kept
// from one message to the next. A host may send images of up to 16384 x
// 16384 pixels (1 GiB), so each further copy is a gigabyte the viewer must
// have.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "heap_counter.h"
#include "qerno/desktop/frame_message.h"
#include "qerno/shell/testing/fake_app.h"

namespace qerno::desktop {
namespace {

// An image of pixels that do not repeat, so that no packing can make the
// message much smaller than the image.
codec::FrameBuffer noise_image(std::uint32_t width, std::uint32_t height) {
  codec::FrameBuffer image;
  image.width = width;
  image.height = height;
  image.pixels = *codec::PixelBuffer::zeroed(std::size_t{width} * height * kPixelBytes);
  std::uint32_t state = 20240607;
  for (auto& byte : image.pixels) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

std::vector<codec::Rect> tiles_of(std::uint32_t width, std::uint32_t height) {
  std::vector<codec::Rect> rects;
  for (std::uint32_t y = 0; y < height; y += 64) {
    for (std::uint32_t x = 0; x < width; x += 64) {
      rects.push_back({x, y, std::min(64u, width - x), std::min(64u, height - y)});
    }
  }
  return rects;
}

TEST(FrameMessageMemoryTest, AKeyframeIsPackedIntoItsMessageAloneAndNothingIsKept) {
  constexpr std::uint32_t kSide = 4096;  // 64 MiB of pixels
  constexpr std::int64_t kSlack = std::int64_t{1} << 20;
  runtime::PoisonLock<codec::FrameBuffer> image(noise_image(kSide, kSide));
  auto channel = std::make_shared<shell::testing::FakeFrameChannel>();
  std::int64_t peak = 0;
  std::int64_t kept = 0;
  {
    FrameMailbox mailbox(channel);
    FrameUpdate keyframe{kSide, kSide, true, tiles_of(kSide, kSide)};
    testing::HeapCounter counter;
    ASSERT_TRUE(mailbox.deliver(std::move(keyframe), image));
    peak = counter.peak();
    kept = counter.live();
  }
  std::int64_t sent = 0;
  for (const auto& message : channel->messages()) {
    sent += static_cast<std::int64_t>(message.size());
  }
  ASSERT_GE(sent, std::int64_t{kSide} * kSide * 4);
  // The channel holds the message; beyond it, packing held and kept little.
  EXPECT_LE(peak - sent, kSlack) << "peak " << peak << " bytes for a message of " << sent;
  EXPECT_LE(kept - sent, kSlack) << "kept " << kept << " bytes beside a message of " << sent;
}

}  // namespace
}  // namespace qerno::desktop
