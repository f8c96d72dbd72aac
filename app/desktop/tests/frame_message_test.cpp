#include "qerno/desktop/frame_message.h"

#include <gtest/gtest.h>

#include <numeric>

#include "qerno/shell/testing/fake_app.h"

namespace qerno::desktop {
namespace {

using codec::Rect;

// An image whose every byte is its own offset (mod 251), so each copied
// byte shows where it came from.
codec::FrameBuffer numbered_image(std::uint32_t width, std::uint32_t height) {
  codec::FrameBuffer image;
  image.width = width;
  image.height = height;
  image.pixels = *codec::PixelBuffer::zeroed(std::size_t{width} * height * kPixelBytes);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<std::uint8_t>(i % 251);
  }
  return image;
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) {
    for (int shift = 0; shift < 32; shift += 8) {
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  return out;
}

std::vector<std::uint8_t> bytes_at(const codec::FrameBuffer& image, std::size_t offset,
                                   std::size_t count) {
  return {image.pixels.data() + offset, image.pixels.data() + offset + count};
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

TEST(FrameMessageTest, EmptyFrameIsTheHeaderAlone) {
  auto image = numbered_image(4, 4);
  EXPECT_EQ(encode_frame(image, 4, 4, false, {}), words({4, 4, 0, 0}));
}

TEST(FrameMessageTest, KeyframeOfTwoByOne) {
  auto image = numbered_image(2, 1);
  const Rect rects[] = {{0, 0, 2, 1}};
  auto expected = words({2, 1, 1, 1, 0, 0, 2, 1});
  append(expected, bytes_at(image, 0, 8));
  auto message = encode_frame(image, 2, 1, true, rects);
  EXPECT_EQ(message.size(), 40u);
  EXPECT_EQ(message, expected);
}

TEST(FrameMessageTest, RowsAreReadWithTheImageWidth) {
  auto image = numbered_image(3, 3);
  const Rect rects[] = {{1, 1, 1, 2}};
  // The header carries the event's own size; rows step by the image's width.
  auto expected = words({9, 9, 0, 1, 1, 1, 1, 2});
  append(expected, bytes_at(image, 16, 4));
  append(expected, bytes_at(image, 28, 4));
  EXPECT_EQ(encode_frame(image, 9, 9, false, rects), expected);
}

TEST(FrameMessageTest, RectanglesOutsideTheImageAreLeftOut) {
  auto image = numbered_image(4, 2);
  const Rect rects[] = {{2, 0, 2, 2}, {3, 0, 2, 1}, {0, 1, 1, 2}, {0xFFFFFFFF, 0, 2, 1}};
  auto expected = words({4, 2, 0, 1, 2, 0, 2, 2});
  append(expected, bytes_at(image, 8, 8));
  append(expected, bytes_at(image, 24, 8));
  EXPECT_EQ(encode_frame(image, 4, 2, false, rects), expected);
}

TEST(FrameMessageTest, RepeatedRectanglesArePackedOnce) {
  auto image = numbered_image(4, 1);
  const Rect rects[] = {{2, 0, 1, 1}, {0, 0, 1, 1}, {2, 0, 1, 1}, {0, 0, 1, 1}};
  auto expected = words({4, 1, 0, 2, 2, 0, 1, 1});
  append(expected, bytes_at(image, 8, 4));
  append(expected, words({0, 0, 1, 1}));
  append(expected, bytes_at(image, 0, 4));
  EXPECT_EQ(encode_frame(image, 4, 1, false, rects), expected);
}

TEST(FrameMessageTest, OverlappingRectanglesBecomeTheirBoundingBox) {
  auto image = numbered_image(4, 4);
  const Rect rects[] = {{0, 0, 2, 2}, {1, 1, 2, 2}};
  auto expected = words({4, 4, 0, 1, 0, 0, 3, 3});
  for (std::size_t row = 0; row < 3; ++row) {
    append(expected, bytes_at(image, row * 16, 12));
  }
  EXPECT_EQ(encode_frame(image, 4, 4, false, rects), expected);
}

TEST(FrameMessageTest, ManyTilesOverOneAnotherNeverOutgrowTheImage) {
  auto image = numbered_image(128, 128);
  std::vector<Rect> rects;
  for (int copy = 0; copy < 50; ++copy) {
    for (std::uint32_t y = 0; y < 128; y += 64) {
      for (std::uint32_t x = 0; x < 128; x += 64) {
        rects.push_back({x, y, 64, 64});
        rects.push_back({x / 2, y / 2, 64, 64});
      }
    }
  }
  auto message = encode_frame(image, 128, 128, false, rects);
  EXPECT_LE(message.size(), kFrameHeaderBytes + kRectHeaderBytes + 128 * 128 * kPixelBytes);
}

// The mailbox: while the page has kMaxUnreadFrames messages unread, further
// frames are merged and sent once it has read them.
class FrameMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<runtime::PoisonLock<codec::FrameBuffer>>(numbered_image(8, 2));
  }

  void paint(std::uint8_t value) {
    auto held = image_->lock();
    std::fill((*held)->pixels.begin(), (*held)->pixels.end(), value);
  }

  std::shared_ptr<shell::testing::FakeFrameChannel> channel_ =
      std::make_shared<shell::testing::FakeFrameChannel>();
  std::unique_ptr<runtime::PoisonLock<codec::FrameBuffer>> image_;
  FrameMailbox mailbox_{channel_};
};

TEST_F(FrameMailboxTest, SendsAtOnceWhileThePageKeepsUp) {
  for (std::uint32_t x = 0; x < 8; ++x) {
    ASSERT_TRUE(mailbox_.deliver({8, 2, false, {{x, 0, 1, 1}}}, *image_));
  }
  EXPECT_EQ(channel_->messages().size(), 8u);
  EXPECT_FALSE(mailbox_.has_pending());
}

TEST_F(FrameMailboxTest, MergesWhileThePageIsBehindAndSendsTheNewestPixelsLater) {
  channel_->pause_reading();
  for (std::uint32_t x = 0; x < kMaxUnreadFrames; ++x) {
    ASSERT_TRUE(mailbox_.deliver({8, 2, false, {{x, 0, 1, 1}}}, *image_));
  }
  ASSERT_TRUE(mailbox_.deliver({8, 2, false, {{4, 0, 1, 1}}}, *image_));
  ASSERT_TRUE(mailbox_.deliver({8, 2, true, {{5, 0, 1, 1}, {4, 0, 1, 1}}}, *image_));
  ASSERT_TRUE(mailbox_.flush(*image_));
  EXPECT_EQ(channel_->messages().size(), kMaxUnreadFrames);
  EXPECT_TRUE(mailbox_.has_pending());

  paint(7);
  channel_->read_all();
  ASSERT_TRUE(mailbox_.flush(*image_));
  ASSERT_EQ(channel_->messages().size(), kMaxUnreadFrames + 1);
  auto expected = words({8, 2, 1, 2, 4, 0, 1, 1, 0x07070707, 5, 0, 1, 1, 0x07070707});
  EXPECT_EQ(channel_->messages().back(), expected);
  EXPECT_FALSE(mailbox_.has_pending());
}

TEST_F(FrameMailboxTest, AFrameOfAnotherSizeReplacesWhatWasMerged) {
  channel_->pause_reading();
  for (std::uint32_t n = 0; n < kMaxUnreadFrames; ++n) {
    ASSERT_TRUE(mailbox_.deliver({8, 2, false, {}}, *image_));
  }
  ASSERT_TRUE(mailbox_.deliver({8, 2, false, {{6, 1, 2, 1}}}, *image_));
  {
    auto held = image_->lock();
    **held = numbered_image(2, 1);
  }
  ASSERT_TRUE(mailbox_.deliver({2, 1, true, {{0, 0, 2, 1}}}, *image_));
  channel_->read_all();
  ASSERT_TRUE(mailbox_.flush(*image_));
  auto expected = words({2, 1, 1, 1, 0, 0, 2, 1, 0x03020100, 0x07060504});
  EXPECT_EQ(channel_->messages().back(), expected);
}

TEST_F(FrameMailboxTest, FailsOnceThePageIsGoneOrTheImageIsPoisoned) {
  channel_->close();
  EXPECT_FALSE(mailbox_.deliver({8, 2, false, {}}, *image_));

  auto open = std::make_shared<shell::testing::FakeFrameChannel>();
  FrameMailbox mailbox(open);
  try {
    auto held = image_->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mailbox.deliver({8, 2, false, {}}, *image_));
  EXPECT_TRUE(open->messages().empty());
}

}  // namespace
}  // namespace qerno::desktop
