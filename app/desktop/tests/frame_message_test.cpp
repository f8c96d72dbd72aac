#include "qerno/desktop/frame_message.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <numeric>
#include <random>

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

std::uint32_t word_at(const std::vector<std::uint8_t>& message, std::size_t offset) {
  std::uint32_t word = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    word |= std::uint32_t{message.at(offset + static_cast<std::size_t>(shift / 8))} << shift;
  }
  return word;
}

// One rectangle of a message as the page reads it: its rows expanded.
struct ReadRect {
  Rect rect;
  std::uint32_t stored = 0;  // bytes the message holds for the rows
  std::vector<std::uint8_t> rows;
};

struct ReadFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  std::vector<ReadRect> rects;
};

// Reads a message as the page does; a block that does not expand to exactly
// the rectangle's rows, or bytes left over, fail the test.
ReadFrame read_message(const std::vector<std::uint8_t>& message) {
  ReadFrame frame{word_at(message, 0), word_at(message, 4), word_at(message, 8) == 1, {}};
  const std::uint32_t count = word_at(message, 12);
  std::size_t at = kFrameHeaderBytes;
  for (std::uint32_t n = 0; n < count; ++n) {
    ReadRect read;
    read.rect = {word_at(message, at), word_at(message, at + 4), word_at(message, at + 8),
                 word_at(message, at + 12)};
    read.stored = word_at(message, at + 16);
    at += kRectHeaderBytes;
    const std::size_t raw = kPixelBytes * std::size_t{read.rect.width} * read.rect.height;
    EXPECT_LE(at + read.stored, message.size());
    read.rows.resize(raw);
    if (read.stored == raw) {
      std::memcpy(read.rows.data(), message.data() + at, raw);
    } else {
      EXPECT_LT(read.stored, raw) << "a block larger than its rows";
      const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(message.data() + at),
                                          reinterpret_cast<char*>(read.rows.data()),
                                          static_cast<int>(read.stored), static_cast<int>(raw));
      EXPECT_EQ(got, static_cast<int>(raw)) << "block of rectangle " << n;
    }
    at += read.stored;
    frame.rects.push_back(std::move(read));
  }
  EXPECT_EQ(at, message.size()) << "bytes after the last rectangle";
  return frame;
}

// What the page's canvas holds after drawing `frame` on `canvas`.
void draw(codec::FrameBuffer& canvas, const ReadFrame& frame) {
  for (const auto& r : frame.rects) {
    for (std::uint32_t row = 0; row < r.rect.height; ++row) {
      std::memcpy(canvas.pixels.data() +
                      kPixelBytes * ((std::size_t{r.rect.y} + row) * canvas.width + r.rect.x),
                  r.rows.data() + kPixelBytes * std::size_t{row} * r.rect.width,
                  kPixelBytes * std::size_t{r.rect.width});
    }
  }
}

codec::FrameBuffer blank_image(std::uint32_t width, std::uint32_t height) {
  codec::FrameBuffer image;
  image.width = width;
  image.height = height;
  image.pixels = *codec::PixelBuffer::zeroed(std::size_t{width} * height * kPixelBytes);
  return image;
}

bool same_pixels(const codec::FrameBuffer& a, const codec::FrameBuffer& b) {
  return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
}

// Every 64x64 tile of a width x height image.
std::vector<Rect> tiles_of(std::uint32_t width, std::uint32_t height, std::uint32_t side = 64) {
  std::vector<Rect> rects;
  for (std::uint32_t y = 0; y < height; y += side) {
    for (std::uint32_t x = 0; x < width; x += side) {
      rects.push_back({x, y, std::min(side, width - x), std::min(side, height - y)});
    }
  }
  return rects;
}

TEST(FrameMessageTest, EmptyFrameIsTheHeaderAlone) {
  auto image = numbered_image(4, 4);
  EXPECT_EQ(encode_frame(image, 4, 4, false, {}), words({4, 4, 0, 0}));
}

TEST(FrameMessageTest, KeyframeOfTwoByOne) {
  auto image = numbered_image(2, 1);
  const Rect rects[] = {{0, 0, 2, 1}};
  auto expected = words({2, 1, 1, 1, 0, 0, 2, 1, 8});
  append(expected, bytes_at(image, 0, 8));
  auto message = encode_frame(image, 2, 1, true, rects);
  EXPECT_EQ(message.size(), 44u);
  EXPECT_EQ(message, expected);
}

TEST(FrameMessageTest, RowsAreReadWithTheImageWidth) {
  auto image = numbered_image(3, 3);
  const Rect rects[] = {{1, 1, 1, 2}};
  // The header carries the event's own size; rows step by the image's width.
  auto expected = words({9, 9, 0, 1, 1, 1, 1, 2, 8});
  append(expected, bytes_at(image, 16, 4));
  append(expected, bytes_at(image, 28, 4));
  EXPECT_EQ(encode_frame(image, 9, 9, false, rects), expected);
}

TEST(FrameMessageTest, RectanglesOutsideTheImageAreLeftOut) {
  auto image = numbered_image(4, 2);
  const Rect rects[] = {{2, 0, 2, 2}, {3, 0, 2, 1}, {0, 1, 1, 2}, {0xFFFFFFFF, 0, 2, 1}};
  auto expected = words({4, 2, 0, 1, 2, 0, 2, 2, 16});
  append(expected, bytes_at(image, 8, 8));
  append(expected, bytes_at(image, 24, 8));
  EXPECT_EQ(encode_frame(image, 4, 2, false, rects), expected);
}

TEST(FrameMessageTest, RepeatedRectanglesArePackedOnceInPositionOrder) {
  auto image = numbered_image(4, 1);
  const Rect rects[] = {{2, 0, 1, 1}, {0, 0, 1, 1}, {2, 0, 1, 1}, {0, 0, 1, 1}};
  auto expected = words({4, 1, 0, 2, 0, 0, 1, 1, 4});
  append(expected, bytes_at(image, 0, 4));
  append(expected, words({2, 0, 1, 1, 4}));
  append(expected, bytes_at(image, 8, 4));
  EXPECT_EQ(encode_frame(image, 4, 1, false, rects), expected);
}

TEST(FrameMessageTest, OverlappingRectanglesBecomeTheirBoundingBox) {
  auto image = numbered_image(4, 4);
  const Rect rects[] = {{0, 0, 2, 2}, {1, 1, 2, 2}};
  auto expected = words({4, 4, 0, 1, 0, 0, 3, 3, 36});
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

TEST(FrameMessageTest, EmptyRectanglesAreLeftOut) {
  auto image = numbered_image(4, 4);
  const Rect rects[] = {{1, 1, 0, 2}, {0, 3, 4, 0}};
  EXPECT_EQ(encode_frame(image, 4, 4, false, rects), words({4, 4, 0, 0}));
}

// Rectangles that share a whole side become one; the pixels covered stay the
// same, and none is joined across a gap or a side of another length.
TEST(FrameMessageTest, AdjoiningRectanglesAreJoined) {
  const struct {
    const char* name;
    std::vector<Rect> in;
    std::vector<Rect> out;
  } cases[] = {
      {"every tile of the image", tiles_of(10, 7, 4), {{0, 0, 10, 7}}},
      {"a row of tiles", {{4, 4, 4, 3}, {0, 4, 4, 3}, {8, 4, 2, 3}}, {{0, 4, 10, 3}}},
      {"a column of tiles", {{4, 4, 4, 3}, {4, 0, 4, 4}}, {{4, 0, 4, 7}}},
      {"an L", {{0, 0, 4, 4}, {4, 0, 4, 4}, {0, 4, 4, 3}}, {{0, 0, 8, 4}, {0, 4, 4, 3}}},
      {"a gap between", {{0, 0, 2, 2}, {3, 0, 2, 2}}, {{0, 0, 2, 2}, {3, 0, 2, 2}}},
      {"sides of other lengths",
       {{0, 0, 2, 2}, {2, 0, 2, 3}, {0, 2, 1, 2}},
       {{0, 0, 2, 2}, {2, 0, 2, 3}, {0, 2, 1, 2}}},
      {"touching at a corner only", {{0, 0, 2, 2}, {2, 2, 2, 2}}, {{0, 0, 2, 2}, {2, 2, 2, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packable_rects(c.in, 10, 7), c.out) << c.name;
    // And the message carries exactly the pixels of the rectangles given.
    auto image = numbered_image(10, 7);
    auto canvas = blank_image(10, 7);
    auto expected = blank_image(10, 7);
    draw(canvas, read_message(encode_frame(image, 10, 7, false, c.in)));
    for (const auto& r : c.in) {
      ReadRect whole{r, 0, {}};
      for (std::uint32_t row = 0; row < r.height; ++row) {
        auto line = bytes_at(image, kPixelBytes * ((std::size_t{r.y} + row) * 10 + r.x),
                             kPixelBytes * r.width);
        whole.rows.insert(whole.rows.end(), line.begin(), line.end());
      }
      draw(expected, ReadFrame{10, 7, false, {whole}});
    }
    EXPECT_TRUE(same_pixels(canvas, expected)) << c.name;
  }
}

// Rows that repeat go as an LZ4 block, rows that do not as they are; either
// way the page gets the image byte for byte.
TEST(FrameMessageTest, RowsGoCompressedWhenThatSavesBytes) {
  auto repeating = numbered_image(256, 64);
  auto noise = blank_image(256, 64);
  std::mt19937 random(7);
  for (auto& byte : noise.pixels) {
    byte = static_cast<std::uint8_t>(random());
  }
  const struct {
    const char* name;
    const codec::FrameBuffer& image;
    bool smaller;
  } cases[] = {{"repeating", repeating, true}, {"noise", noise, false}};
  for (const auto& c : cases) {
    auto rects = tiles_of(256, 64);
    auto frame = read_message(encode_frame(c.image, 256, 64, true, rects));
    ASSERT_EQ(frame.rects.size(), 1u) << c.name;
    EXPECT_EQ(frame.rects[0].rect, (Rect{0, 0, 256, 64})) << c.name;
    const std::size_t raw = 256 * 64 * kPixelBytes;
    if (c.smaller) {
      EXPECT_LT(frame.rects[0].stored, raw / 4) << c.name;
    } else {
      EXPECT_EQ(frame.rects[0].stored, raw) << c.name;
    }
    auto canvas = blank_image(256, 64);
    draw(canvas, frame);
    EXPECT_TRUE(same_pixels(canvas, c.image)) << c.name;
  }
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
  // The two merged pixels adjoin: one rectangle, with the newest pixels.
  auto expected = words({8, 2, 1, 1, 4, 0, 2, 1, 8, 0x07070707, 0x07070707});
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
  auto expected = words({2, 1, 1, 1, 0, 0, 2, 1, 8, 0x03020100, 0x07060504});
  EXPECT_EQ(channel_->messages().back(), expected);
}

// A channel that is full keeps the rectangles for later: the page is still
// there, so the connection must go on and the pixels must not be lost.
TEST_F(FrameMailboxTest, AFullChannelKeepsTheFrameForLater) {
  channel_->pause_reading();
  channel_->limit_unread(1);
  ASSERT_TRUE(mailbox_.deliver({8, 2, false, {{0, 0, 1, 1}}}, *image_));
  ASSERT_TRUE(mailbox_.deliver({8, 2, false, {{2, 1, 1, 1}}}, *image_));
  EXPECT_TRUE(mailbox_.has_pending());
  ASSERT_TRUE(mailbox_.flush(*image_));
  EXPECT_EQ(channel_->messages().size(), 1u);

  paint(7);
  channel_->read_all();
  ASSERT_TRUE(mailbox_.flush(*image_));
  ASSERT_EQ(channel_->messages().size(), 2u);
  EXPECT_EQ(channel_->messages().back(), words({8, 2, 0, 1, 2, 1, 1, 1, 4, 0x07070707}));
  EXPECT_FALSE(mailbox_.has_pending());
}

// However the page keeps up, the messages drawn in order leave the canvas
// equal to the image: a merged rectangle is never lost.
TEST(FrameMailboxCoalescingTest, ThePageEndsWithTheImageWhateverWasMerged) {
  constexpr std::uint32_t kWidth = 200;
  constexpr std::uint32_t kHeight = 150;
  const auto tiles = tiles_of(kWidth, kHeight);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    runtime::PoisonLock<codec::FrameBuffer> image(numbered_image(kWidth, kHeight));
    auto channel = std::make_shared<shell::testing::FakeFrameChannel>();
    FrameMailbox mailbox(channel);
    ASSERT_TRUE(mailbox.deliver({kWidth, kHeight, true, tiles}, image));
    for (int step = 0; step < 30; ++step) {
      if (random() % 3 == 0) {
        channel->pause_reading();
      } else if (random() % 3 == 0) {
        channel->read_all();
      }
      std::vector<Rect> changed;
      for (auto n = random() % 4; n > 0; --n) {
        changed.push_back(tiles[random() % tiles.size()]);
      }
      {
        auto held = image.lock();
        for (const auto& r : changed) {
          const auto value = static_cast<std::uint8_t>(random());
          for (std::uint32_t row = r.y; row < r.y + r.height; ++row) {
            std::memset((*held)->pixels.data() + kPixelBytes * (std::size_t{row} * kWidth + r.x),
                        value, kPixelBytes * r.width);
          }
        }
      }
      ASSERT_TRUE(mailbox.deliver({kWidth, kHeight, false, changed}, image));
      if (random() % 4 == 0) {
        ASSERT_TRUE(mailbox.flush(image));
      }
    }
    channel->read_all();
    ASSERT_TRUE(mailbox.flush(image));
    ASSERT_FALSE(mailbox.has_pending());
    auto canvas = blank_image(kWidth, kHeight);
    for (const auto& message : channel->messages()) {
      draw(canvas, read_message(message));
    }
    auto held = image.lock();
    EXPECT_TRUE(same_pixels(canvas, **held)) << "seed " << seed;
  }
}

// The same while the size changes (odd sizes, edge tiles narrower than 64)
// and the session runs ahead of the forwarder: an event may be packed from
// an image that already took later frames, of another size. The page starts
// a blank canvas whenever a message brings another size, as a canvas does.
TEST(FrameMailboxCoalescingTest, ThePageEndsWithTheImageAcrossSizeChanges) {
  const Rect sizes[] = {{0, 0, 200, 150}, {0, 0, 131, 67}, {0, 0, 65, 1}, {0, 0, 1, 130}};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    runtime::PoisonLock<codec::FrameBuffer> image(numbered_image(200, 150));
    auto channel = std::make_shared<shell::testing::FakeFrameChannel>();
    FrameMailbox mailbox(channel);
    std::vector<FrameUpdate> queued{{200, 150, true, tiles_of(200, 150)}};
    for (int step = 0; step < 40; ++step) {
      if (random() % 3 == 0) {
        channel->pause_reading();
      } else if (random() % 3 == 0) {
        channel->read_all();
      }
      // The session applies a frame: now and then a keyframe of a new size.
      {
        auto held = image.lock();
        auto& now = **held;
        if (random() % 5 == 0) {
          const auto& size = sizes[random() % std::size(sizes)];
          now = blank_image(size.width, size.height);
          for (auto& byte : now.pixels) {
            byte = static_cast<std::uint8_t>(random());
          }
          queued.push_back({size.width, size.height, true, tiles_of(size.width, size.height)});
        } else {
          const auto tiles = tiles_of(now.width, now.height);
          FrameUpdate update{now.width, now.height, false, {}};
          for (auto n = random() % 4; n > 0; --n) {
            const auto& r = tiles[random() % tiles.size()];
            const auto value = static_cast<std::uint8_t>(random());
            for (std::uint32_t row = r.y; row < r.y + r.height; ++row) {
              std::memset(now.pixels.data() + kPixelBytes * (std::size_t{row} * now.width + r.x),
                          value, kPixelBytes * r.width);
            }
            update.rects.push_back(r);
          }
          queued.push_back(std::move(update));
        }
      }
      // The forwarder takes none, some or all of the queued events.
      for (auto n = random() % 3; n > 0 && !queued.empty(); --n) {
        ASSERT_TRUE(mailbox.deliver(std::move(queued.front()), image));
        queued.erase(queued.begin());
      }
    }
    for (auto& update : queued) {
      ASSERT_TRUE(mailbox.deliver(std::move(update), image));
    }
    channel->read_all();
    ASSERT_TRUE(mailbox.flush(image));
    ASSERT_FALSE(mailbox.has_pending());
    codec::FrameBuffer canvas;
    for (const auto& message : channel->messages()) {
      auto frame = read_message(message);
      if (frame.width != canvas.width || frame.height != canvas.height) {
        canvas = blank_image(frame.width, frame.height);
      }
      draw(canvas, frame);
    }
    auto held = image.lock();
    EXPECT_TRUE(same_pixels(canvas, **held)) << "seed " << seed;
  }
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
