#include "qerno/desktop/frame_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include "qerno/shell_testing/fake_app.h"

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

// One rectangle of a message as the page reads it.
struct ReadRect {
  Rect rect;
  std::vector<std::uint8_t> rows;
};

struct ReadFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  std::vector<ReadRect> rects;
};

// Reads a message as the page does; a rectangle running past the end, or
// bytes left over, fail the test.
ReadFrame read_message(const std::vector<std::uint8_t>& message) {
  ReadFrame frame{word_at(message, 0), word_at(message, 4), word_at(message, 8) == 1, {}};
  const std::uint32_t count = word_at(message, 12);
  std::size_t at = kFrameHeaderBytes;
  for (std::uint32_t n = 0; n < count; ++n) {
    ReadRect read;
    read.rect = {word_at(message, at), word_at(message, at + 4), word_at(message, at + 8),
                 word_at(message, at + 12)};
    at += kRectHeaderBytes;
    const std::size_t size = kPixelBytes * std::size_t{read.rect.width} * read.rect.height;
    if (size > message.size() - at) {
      ADD_FAILURE() << "rectangle " << n << " runs past the end";
      break;
    }
    read.rows.assign(message.begin() + static_cast<std::ptrdiff_t>(at),
                     message.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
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

// 1x1 tiles on every other pixel of each row, shifted by one from row to
// row: the most tiles a frame of this size can carry that no other tile
// adjoins along a side.
// `phase` 1 gives the other half of the pixels.
std::vector<Rect> checkerboard_of(std::uint32_t width, std::uint32_t height,
                                  std::uint32_t phase = 0) {
  std::vector<Rect> rects;
  rects.reserve(std::size_t{width} * height / 2 + 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = (y + phase) % 2; x < width; x += 2) {
      rects.push_back({x, y, 1, 1});
    }
  }
  return rects;
}

// What a canvas holds after drawing `rects` straight from the image.
codec::FrameBuffer drawn_from(const codec::FrameBuffer& image, std::span<const Rect> rects) {
  auto canvas = blank_image(image.width, image.height);
  for (const auto& r : rects) {
    ReadRect whole{r, {}};
    for (std::uint32_t row = 0; row < r.height; ++row) {
      auto line = bytes_at(image, kPixelBytes * ((std::size_t{r.y} + row) * image.width + r.x),
                           kPixelBytes * r.width);
      whole.rows.insert(whole.rows.end(), line.begin(), line.end());
    }
    draw(canvas, ReadFrame{image.width, image.height, false, {whole}});
  }
  return canvas;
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

// An older event packed after the session applied a smaller keyframe: its
// rectangles lie in its own frame but reach past the image, which is never
// read outside; the keyframe's own message follows.
TEST(FrameMessageTest, AnImageSmallerThanTheFrameIsNeverReadOutside) {
  auto image = numbered_image(4, 2);
  const Rect rects[] = {{0, 0, 8, 8}, {6, 6, 1, 1}};
  auto expected = words({8, 8, 0, 1, 0, 0, 4, 2});
  append(expected, bytes_at(image, 0, 32));
  EXPECT_EQ(encode_frame(image, 8, 8, false, rects), expected);
}

TEST(FrameMessageTest, EmptyRectanglesAreLeftOut) {
  auto image = numbered_image(4, 4);
  const Rect rects[] = {{1, 1, 0, 2}, {0, 3, 4, 0}};
  EXPECT_EQ(encode_frame(image, 4, 4, false, rects), words({4, 4, 0, 0}));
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
  EXPECT_LE(message.size(), kFrameHeaderBytes + 2 * kRectHeaderBytes + 128 * 128 * kPixelBytes);
}

// The rectangles a message carries: per run of changed 64x64 cells along a
// row of cells, the one rectangle around what changed in them, and runs of
// the same span that meet one below the other as one. Whatever the
// rectangles given, the message carries at least their pixels, each from
// the image, and never a pixel outside it.
TEST(FrameMessageTest, RectanglesAreJoinedByRunsOfChangedCells) {
  const struct {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<Rect> in;
    std::vector<Rect> out;
  } cases[] = {
      {"every tile of the image", 100, 70, tiles_of(100, 70), {{0, 0, 100, 70}}},
      {"tiles along a row", 256, 128, {{128, 0, 64, 64}, {64, 0, 64, 64}}, {{64, 0, 128, 64}}},
      {"a cell between",
       256,
       64,
       {{0, 0, 64, 64}, {128, 0, 64, 64}},
       {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"a column of tiles", 64, 128, {{0, 64, 64, 64}, {0, 0, 64, 64}}, {{0, 0, 64, 128}}},
      {"two columns",
       256,
       128,
       {{0, 0, 64, 64}, {128, 0, 64, 64}, {0, 64, 64, 64}, {128, 64, 64, 64}},
       {{0, 0, 64, 128}, {128, 0, 64, 128}}},
      {"runs of other spans one below the other",
       128,
       128,
       {{0, 0, 64, 64}, {64, 0, 64, 64}, {0, 64, 64, 64}},
       {{0, 0, 128, 64}, {0, 64, 64, 64}}},
      {"a run above ending short of its cells",
       64,
       128,
       {{0, 0, 64, 10}, {0, 64, 64, 64}},
       {{0, 0, 64, 10}, {0, 64, 64, 64}}},
      {"a run below starting short of its cells",
       64,
       128,
       {{0, 0, 64, 64}, {0, 70, 64, 10}},
       {{0, 0, 64, 64}, {0, 70, 64, 10}}},
      {"within one cell",
       100,
       70,
       {{10, 5, 1, 1}, {20, 30, 2, 2}, {12, 7, 1, 1}},
       {{10, 5, 12, 27}}},
      {"adjoining cells at other heights",
       128,
       64,
       {{10, 5, 1, 1}, {70, 40, 1, 1}},
       {{10, 5, 61, 36}}},
      {"a tile off the grid", 128, 128, {{10, 10, 64, 64}}, {{10, 10, 64, 64}}},
      {"1x1 tiles all over", 128, 130, checkerboard_of(128, 130), {{0, 0, 128, 130}}},
  };
  for (const auto& c : cases) {
    codec::ChangedCells changed(c.width, c.height);
    changed.mark(c.in);
    EXPECT_EQ(changed.rects(c.width, c.height), c.out) << c.name;
    auto image = numbered_image(c.width, c.height);
    auto frame = read_message(encode_frame(image, c.width, c.height, false, c.in));
    EXPECT_EQ(frame.rects.size(), c.out.size()) << c.name;
    auto canvas = blank_image(c.width, c.height);
    draw(canvas, frame);
    EXPECT_TRUE(same_pixels(canvas, drawn_from(image, c.out))) << c.name;
    for (const auto& r : c.in) {
      for (std::uint32_t row = r.y; row < r.y + r.height; ++row) {
        const std::size_t at = kPixelBytes * (std::size_t{row} * c.width + r.x);
        EXPECT_EQ(bytes_at(canvas, at, kPixelBytes * r.width),
                  bytes_at(image, at, kPixelBytes * r.width))
            << c.name << ": row " << row << " of the rectangle at " << r.x << "," << r.y;
      }
    }
  }
}

// A host can fill one record with over a million 1x1 tiles. Marking them
// takes one step each, and the message holds no more rectangles than rows
// of cells (here the image is one), nor more pixels than the image; the
// page draws them in as few steps. (Checking every pair of rectangles for
// an overlap took minutes, and the message held every tile.)
TEST(FrameMessageTest, AFrameOfTinyTilesIsPackedAsRunsOfCells) {
  constexpr std::uint32_t kWidth = 2048;
  constexpr std::uint32_t kHeight = 1024;
  auto image = numbered_image(kWidth, kHeight);
  const auto tiles = checkerboard_of(kWidth, kHeight);
  ASSERT_EQ(tiles.size(), 1u << 20);
  auto message = encode_frame(image, kWidth, kHeight, false, tiles);
  ASSERT_LE(word_at(message, 12), kHeight / 64);
  auto frame = read_message(message);
  EXPECT_EQ(message.size(), kFrameHeaderBytes + frame.rects.size() * kRectHeaderBytes +
                                std::size_t{kWidth} * kHeight * kPixelBytes);
  auto canvas = blank_image(kWidth, kHeight);
  draw(canvas, frame);
  EXPECT_TRUE(same_pixels(canvas, image));
}

// A frame wider or higher than any frame can be (none comes from a session:
// the codec refuses them) costs no more than the largest one.
TEST(FrameMessageTest, AnImpossibleFrameSizeIsBoundedByTheLargest) {
  auto image = numbered_image(4, 4);
  const Rect rects[] = {{0, 0, 4, 4}, {0xFFFFF000, 0, 1, 1}};
  auto expected = words({0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 0, 0, 4, 4});
  append(expected, bytes_at(image, 0, 64));
  EXPECT_EQ(encode_frame(image, 0xFFFFFFFF, 0xFFFFFFFF, true, rects), expected);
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

  std::shared_ptr<shell_testing::FakeFrameChannel> channel_ =
      std::make_shared<shell_testing::FakeFrameChannel>();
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
  auto expected = words({8, 2, 1, 1, 4, 0, 2, 1, 0x07070707, 0x07070707});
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
  EXPECT_EQ(channel_->messages().back(), words({8, 2, 0, 1, 2, 1, 1, 1, 0x07070707}));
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
    auto channel = std::make_shared<shell_testing::FakeFrameChannel>();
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
    auto channel = std::make_shared<shell_testing::FakeFrameChannel>();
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

// Merging while the page is behind takes one step per tile as well: two
// records of a million 1x1 tiles each, merged, go as no more rectangles
// than rows of cells. (Looking each rectangle up among those merged before
// took minutes.)
TEST(FrameMailboxMergingTest, TinyTilesAreMergedOnTheCellMap) {
  constexpr std::uint32_t kWidth = 2048;
  constexpr std::uint32_t kHeight = 1024;
  runtime::PoisonLock<codec::FrameBuffer> image(numbered_image(kWidth, kHeight));
  auto channel = std::make_shared<shell_testing::FakeFrameChannel>();
  FrameMailbox mailbox(channel);
  channel->pause_reading();
  for (std::size_t n = 0; n < kMaxUnreadFrames; ++n) {
    ASSERT_TRUE(mailbox.deliver({kWidth, kHeight, false, {}}, image));
  }
  for (std::uint32_t phase : {0U, 1U}) {
    ASSERT_TRUE(
        mailbox.deliver({kWidth, kHeight, false, checkerboard_of(kWidth, kHeight, phase)}, image));
  }
  ASSERT_TRUE(mailbox.has_pending());
  channel->read_all();
  ASSERT_TRUE(mailbox.flush(image));
  const auto messages = channel->messages();
  ASSERT_EQ(messages.size(), kMaxUnreadFrames + 1);
  auto frame = read_message(messages.back());
  EXPECT_LE(frame.rects.size(), kHeight / 64);
  auto canvas = blank_image(kWidth, kHeight);
  draw(canvas, frame);
  auto held = image.lock();
  EXPECT_TRUE(same_pixels(canvas, **held));
}

TEST_F(FrameMailboxTest, FailsOnceThePageIsGoneOrTheImageIsPoisoned) {
  channel_->close();
  EXPECT_FALSE(mailbox_.deliver({8, 2, false, {}}, *image_));

  auto open = std::make_shared<shell_testing::FakeFrameChannel>();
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
