/*
 * Runs a table of frames through apply_frame and apply_frame_bounded and compares the result, the
 * buffer's size and its bytes with what the table row predicts. Each row names a starting buffer,
 * a frame and an outcome; helpers turn the row into a real FrameBuffer and a proto::EncodedFrame
 * whose tile pixels come from fixed seeds, so the tests can rebuild the same pixels when they
 * check. The first parameterised test draws the expected image by itself. The other two use plain
 * apply_frame, or the calls without a decoder, as the reference for the bounded and the threaded
 * forms. A last test covers a buffer whose fields disagree with each other.
 */
#include "qerno/codec/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "codec_test_support.h"
#include "qerno/codec/changed_cells.h"
#include "qerno/codec/tile_grid.h"

namespace qerno::codec {
namespace {

using codec_testing::lz4_block;
using codec_testing::random_image;

// Used for tile positions whose end does not fit in 32 bits. With x = kU32Max - 63 and width 64
// the sum wraps to 0, which a plain 32-bit check against a width of 100 would let through.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The buffer before the frame: empty, a 100 x 70 image, or a 50 x 50 one.
enum class Start { Empty, Same, Other };
// A tile's block: its own pixels, or a block that is wrong in some way.
enum class Data { Valid, OneShort, OneLong, Empty, Garbage };

// One tile as a table row spells it. The data field comes last and defaults to Valid, so a row
// with four numbers means a tile with a correct block.
struct SentTile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Data data = Data::Valid;
};

// The first alternative of ApplyCase::expect, and its default, so a row fails only where it names
// an error.
struct Success {};

// Rows fill this by position, so a field added or moved here shifts the meaning of the whole
// table. The last two fields may be left out.
struct ApplyCase {
  std::string name;
  Start start = Start::Same;
  // The size the frame declares, which differs from the starting buffer's size in the cases that
  // resize or are refused.
  std::uint32_t width = 100;
  std::uint32_t height = 70;
  bool keyframe = false;
  std::vector<SentTile> tiles;
  std::variant<Success, CodecError> expect = Success{};
  // Tiles written before the frame stopped; all of them on success.
  std::size_t written = 0;
  // The buffer must be exactly as before: the frame failed before any change.
  bool untouched = false;
};

// GoogleTest finds this by argument lookup and prints the case's name for a parameter instead of
// its raw bytes.
[[maybe_unused]] void PrintTo(const ApplyCase& c, std::ostream* out) {
  *out << c.name;
}

// For a row that fails at a tile, the written count is the index of that tile. In
// FailureKeepsEarlierTiles tile 2 is short, so the count is 2: tiles 0 and 1 must stay in the
// buffer, and tile 3 must not appear although its block is valid.
std::vector<ApplyCase> apply_cases() {
  const CodecError need_keyframe = CodecError::NeedKeyframe{};
  const CodecError tile_size = CodecError::TileSize{};
  // The widest frame allowed, used with a height of 1 so that the image stays small. A 64-wide
  // tile at kSide - 64 ends exactly on the edge; at kSide - 63 it ends one pixel past it.
  constexpr std::uint32_t kSide = kMaxFrameSide;
  // clang-format off
  return {
      // name, start, frame width, height, keyframe, tiles, outcome, tiles written, untouched
      {"DeltaOnEmptyBufferNeedsKeyframe", Start::Empty, 100, 70, false, {{0, 0, 64, 64}},
       need_keyframe, 0, true},
      {"DeltaOnOtherSizeNeedsKeyframe", Start::Other, 100, 70, false, {{0, 0, 64, 64}},
       need_keyframe, 0, true},
      {"ZeroWidthFrameFails", Start::Same, 0, 70, true, {}, CodecError::BadFrameSize{0, 70}, 0,
       true},
      {"ZeroHeightFrameFails", Start::Same, 100, 0, false, {}, CodecError::BadFrameSize{100, 0},
       0, true},
      {"FramePastMaxSideFails", Start::Other, 16385, 100, true, {},
       CodecError::BadFrameSize{16385, 100}, 0, true},
      {"KeyframeOfNewSizeStartsFromZeros", Start::Other, 100, 70, true,
       {{0, 0, 64, 64}, {64, 64, 36, 6}}, Success{}, 2},
      {"KeyframeOnEmptyBuffer", Start::Empty, 100, 70, true,
       {{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}}, Success{}, 4},
      {"KeyframeWithoutTilesIsAllZeros", Start::Other, 100, 70, true, {}, Success{}, 0},
      {"KeyframeOfSameSizeKeepsPixels", Start::Same, 100, 70, true, {{64, 0, 36, 64}},
       Success{}, 1},
      {"DeltaWritesOnlyItsTiles", Start::Same, 100, 70, false, {{0, 64, 64, 6}}, Success{}, 1},
      {"TileNeedNotBeAligned", Start::Same, 100, 70, false, {{10, 3, 20, 7}, {99, 69, 1, 1}},
       Success{}, 2},
      {"TileWiderThan64Fails", Start::Same, 100, 70, false, {{0, 0, 65, 64}},
       CodecError::TileOutOfBounds{0, 0}, 0},
      {"TileHigherThan64Fails", Start::Same, 100, 70, false, {{0, 0, 1, 65}},
       CodecError::TileOutOfBounds{0, 0}, 0},
      {"TileOfZeroWidthFails", Start::Same, 100, 70, false, {{4, 5, 0, 1}},
       CodecError::TileOutOfBounds{4, 5}, 0},
      {"TileOfZeroHeightFails", Start::Same, 100, 70, false, {{4, 5, 1, 0}},
       CodecError::TileOutOfBounds{4, 5}, 0},
      {"TilePastRightEdgeFails", Start::Same, 100, 70, false, {{60, 0, 64, 64}},
       CodecError::TileOutOfBounds{60, 0}, 0},
      {"TilePastBottomEdgeFails", Start::Same, 100, 70, false, {{0, 7, 64, 64}},
       CodecError::TileOutOfBounds{0, 7}, 0},
      {"TileWhollyOutsideFails", Start::Same, 100, 70, false, {{100, 0, 1, 1}},
       CodecError::TileOutOfBounds{100, 0}, 0},
      {"TileWrappingRoundU32Fails", Start::Same, 100, 70, false, {{kU32Max - 63, 0, 64, 64}},
       CodecError::TileOutOfBounds{kU32Max - 63, 0}, 0},
      {"TileAtU32MaxFails", Start::Same, 100, 70, false, {{0, kU32Max, 1, 1}},
       CodecError::TileOutOfBounds{0, kU32Max}, 0},
      {"BlockOneByteShortFails", Start::Same, 100, 70, false, {{0, 0, 64, 64, Data::OneShort}},
       tile_size, 0},
      {"BlockOneByteLongFails", Start::Same, 100, 70, false, {{64, 64, 36, 6, Data::OneLong}},
       tile_size, 0},
      {"EmptyBlockFails", Start::Same, 100, 70, false, {{0, 0, 1, 1, Data::Empty}}, tile_size, 0},
      {"GarbageBlockFails", Start::Same, 100, 70, false, {{0, 0, 64, 64, Data::Garbage}},
       tile_size, 0},
      {"FailureKeepsEarlierTiles", Start::Same, 100, 70, false,
       {{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6, Data::OneShort}, {64, 64, 36, 6}},
       tile_size, 2},
      {"FailureBesideEarlierTileKeepsIt", Start::Same, 100, 70, false,
       {{0, 0, 64, 64}, {64, 0, 36, 64, Data::OneLong}}, tile_size, 1},
      {"FailureKeepsKeyframeResize", Start::Other, 100, 70, true,
       {{0, 0, 64, 64}, {64, 0, 64, 64}}, CodecError::TileOutOfBounds{64, 0}, 1},
      {"OverlapOnSameRowsAppliesInOrder", Start::Same, 100, 70, false,
       {{0, 0, 64, 64}, {30, 0, 64, 64}, {64, 0, 36, 64}, {0, 0, 64, 64}}, Success{}, 4},
      {"RightToLeftOnSameRows", Start::Other, 100, 70, true,
       {{64, 0, 36, 64}, {0, 0, 64, 64}, {50, 0, 14, 64}}, Success{}, 3},
      {"OverlappingAndRepeatedTilesApplyInOrder", Start::Same, 100, 70, false,
       {{0, 0, 64, 64}, {30, 20, 64, 50}, {0, 0, 64, 64}}, Success{}, 3},
      {"FrameOfMaxSide", Start::Empty, kSide, 1, true, {{kSide - 64, 0, 64, 1}}, Success{}, 1},
      {"TileOnePastMaxSideFails", Start::Empty, kSide, 1, true, {{kSide - 63, 0, 64, 1}},
       CodecError::TileOutOfBounds{kSide - 63, 0}, 0},
      // More tiles than the frame's grid has cells (4 here): no encoder makes
      // such a frame, a hostile host can.
      {"MoreTilesThanCells", Start::Same, 100, 70, false,
       {{1, 1, 1, 1}, {3, 2, 1, 1}, {70, 5, 1, 1}, {2, 66, 1, 1}, {80, 68, 2, 2}, {99, 0, 1, 1}},
       Success{}, 6},
      {"MoreTilesThanCellsOffTheGrid", Start::Other, 100, 70, true,
       {{10, 3, 64, 64}, {0, 0, 64, 64}, {36, 6, 64, 64}, {50, 50, 20, 20}, {99, 69, 1, 1}},
       Success{}, 5},
      {"RepeatedTileOutnumbersCells", Start::Other, 64, 64, true, {{0, 0, 64, 64}, {0, 0, 64, 64}},
       Success{}, 2},
      {"MoreTilesThanCellsFailingKeepsEarlierTiles", Start::Same, 100, 70, false,
       {{1, 1, 1, 1}, {3, 2, 1, 1}, {70, 5, 1, 1}, {2, 66, 1, 1}, {80, 68, 2, 2, Data::OneShort}},
       tile_size, 4},
  };
  // clang-format on
}

// The image seed is fixed, so two calls with the same start give equal buffers, which the
// comparing tests depend on. Seed 99 is also far from the tile seeds, which start at 1, so old
// pixels left in place can be told from tile pixels.
FrameBuffer start_buffer(Start start) {
  FrameBuffer buffer;
  const std::uint32_t side = start == Start::Same ? 100 : 50;
  const std::uint32_t other_side = start == Start::Same ? 70 : 50;
  if (start != Start::Empty) {
    auto image = random_image(side, other_side, 99);
    buffer.pixels = *PixelBuffer::zeroed(image.size());
    std::copy(image.begin(), image.end(), buffer.pixels.begin());
    // Size and pixels are set together: a buffer with a size but no pixels counts as having no
    // image, and a delta on it would be refused.
    buffer.width = side;
    buffer.height = other_side;
  }
  return buffer;
}

// The pixels a tile carries, distinct for every tile of a case.
std::vector<std::uint8_t> tile_pixels(const SentTile& sent, std::size_t index) {
  // The cap at one past the tile size bounds what the test allocates for an oversized tile. The
  // largest tile sides in the table are 65, so the cap changes none of them.
  const std::uint32_t width = std::min(sent.width, kTileSize + 1);
  const std::uint32_t height = std::min(sent.height, kTileSize + 1);
  // The seed depends on the tile's place in the frame, not on its rectangle. Two tiles at 0,0
  // therefore carry different pixels, and drawing them in the wrong order shows up in the bytes.
  return random_image(width, height, static_cast<std::uint32_t>(index) + 1);
}

// The tile keeps the position and size of the row whatever happens to its block, so a wrong block
// disagrees with a header that is itself in order.
proto::Tile make_tile(const SentTile& sent, std::size_t index) {
  proto::Tile tile{sent.x, sent.y, sent.width, sent.height, {}};
  auto pixels = tile_pixels(sent, index);
  switch (sent.data) {
    case Data::Valid:
      tile.data = lz4_block(pixels);
      break;
    case Data::OneShort:
      // The block still decompresses, but to one byte too few: 16383 instead of 16384 for a 64 x
      // 64 tile. This exercises the check on the decoded length rather than the decompressor's own
      // errors.
      pixels.pop_back();
      tile.data = lz4_block(pixels);
      break;
    case Data::OneLong:
      // The opposite case: a 36 x 6 tile needs 864 bytes and its block holds 865.
      pixels.push_back(7);
      tile.data = lz4_block(pixels);
      break;
    case Data::Empty:
      break;
    case Data::Garbage:
      // These bytes do not come from lz4_block. The table expects the same TileSize error for them
      // as for a block of the wrong length.
      tile.data = {0xF0, 0xFF, 0xFF, 0xFF, 0x01, 0x02};
      break;
  }
  return tile;
}

// Returns a copy, so a snapshot taken before apply_frame does not follow the changes made to the
// buffer.
std::vector<std::uint8_t> bytes_of(const FrameBuffer& buffer) {
  return {buffer.pixels.begin(), buffer.pixels.end()};
}

// Passes each tile's index on to make_tile. The checks call tile_pixels with the same index, so
// the two must stay in step.
proto::EncodedFrame make_frame(const ApplyCase& c) {
  proto::EncodedFrame frame{1, c.width, c.height, c.keyframe, {}};
  for (std::size_t i = 0; i < c.tiles.size(); ++i) {
    frame.tiles.push_back(make_tile(c.tiles[i], i));
  }
  return frame;
}

// Carries no state of its own. Every row of the table runs through each TEST_P below.
class ApplyCaseTest : public testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyCaseTest, WritesWhatItShould) {
  const ApplyCase& c = GetParam();
  FrameBuffer buffer = start_buffer(c.start);
  // Must be taken before the frame is applied, because apply_frame changes the buffer in place.
  const std::vector<std::uint8_t> before = bytes_of(buffer);
  const std::uint32_t before_width = buffer.width;
  const std::uint32_t before_height = buffer.height;

  const auto frame = make_frame(c);
  const auto result = apply_frame(buffer, frame);

  // An expected error does not end the test: the buffer is still checked below, since tiles ahead
  // of the failing one stay written.
  if (const auto* error = std::get_if<CodecError>(&c.expect)) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<Rect> rects;
    for (const auto& t : c.tiles) {
      rects.push_back({t.x, t.y, t.width, t.height});
    }
    // One rectangle per tile in the order sent, with repeated and overlapping tiles listed
    // separately.
    EXPECT_EQ(*result, rects);
    // Guards the table itself. A successful row that forgets its written count would otherwise be
    // compared with an image that lacks some of its tiles.
    ASSERT_EQ(c.written, c.tiles.size());
  }

  // Returns early because the expected image below is built from the frame's size, which a refused
  // frame never gives to the buffer.
  if (c.untouched) {
    EXPECT_EQ(buffer.width, before_width);
    EXPECT_EQ(buffer.height, before_height);
    EXPECT_EQ(bytes_of(buffer), before);
    return;
  }
  // What the buffer must hold: the image before, or zeros after a resize,
  // with the written tiles drawn over it in order.
  const bool resized = c.width != before_width || c.height != before_height;
  // The keyframe flag plays no part here: a keyframe of the size already held keeps the old pixels
  // wherever it has no tile. Only a change of size, including the first image in an empty buffer,
  // starts from zeros.
  std::vector<std::uint8_t> expected =
      resized ? std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4) : before;
  for (std::size_t i = 0; i < c.written; ++i) {
    const SentTile& t = c.tiles[i];
    const auto pixels = tile_pixels(t, i);
    for (std::uint32_t row = 0; row < t.height; ++row) {
      // Four bytes per pixel and no padding between rows. For tile {64, 64, 36, 6} in a 100-wide
      // image, row 0 starts at (64 * 100 + 64) * 4 = 25856 and row 5 at 27856; its 144 bytes end
      // at 28000, the end of a 100 x 70 image.
      std::memcpy(&expected[((std::size_t{t.y} + row) * c.width + t.x) * 4],
                  &pixels[std::size_t{row} * t.width * 4], std::size_t{t.width} * 4);
    }
  }
  EXPECT_EQ(buffer.width, c.width);
  EXPECT_EQ(buffer.height, c.height);
  EXPECT_TRUE(bytes_of(buffer) == expected);
}

// apply_frame_bounded writes what apply_frame writes and fails as it does.
// Its rectangles are apply_frame's while the frame has no more tiles than
// its grid has cells; beyond that they cover every pixel the tiles wrote,
// with no more rectangles than cells, each inside the frame and none over
// another.
TEST_P(ApplyCaseTest, BoundedWritesTheSameAndCoversEveryTile) {
  const ApplyCase& c = GetParam();
  FrameBuffer listed = start_buffer(c.start);
  FrameBuffer bounded = start_buffer(c.start);
  const auto frame = make_frame(c);
  const auto by_tile = apply_frame(listed, frame);
  const auto result = apply_frame_bounded(bounded, frame);
  // Size and bytes are compared before the outcome is looked at, so a frame that fails halfway
  // must leave both buffers alike too.
  EXPECT_EQ(bounded.width, listed.width);
  EXPECT_EQ(bounded.height, listed.height);
  EXPECT_TRUE(bytes_of(bounded) == bytes_of(listed));
  ASSERT_EQ(result.has_value(), by_tile.has_value());
  if (!result) {
    EXPECT_EQ(result.error(), by_tile.error());
    return;
  }
  const std::size_t cells = grid_cells(c.width, c.height);
  // A frame with exactly as many tiles as cells still gets the plain list. A 100 x 70 image has 2
  // x 2 = 4 cells, so five tiles are needed to go past this point.
  if (c.tiles.size() <= cells) {
    EXPECT_EQ(*result, *by_tile);
    return;
  }
  EXPECT_LE(result->size(), cells);
  // Counts, for each pixel, the returned rectangles that cover it.
  std::vector<int> covered(std::size_t{c.width} * c.height);
  for (const Rect& r : *result) {
    ASSERT_TRUE(r.width > 0 && r.height > 0) << testing::PrintToString(r);
    // Widened to 64 bits so that the sum cannot wrap. These assertions stop the test before the
    // loops below could index past the end of covered.
    ASSERT_LE(std::uint64_t{r.x} + r.width, c.width) << testing::PrintToString(r);
    ASSERT_LE(std::uint64_t{r.y} + r.height, c.height) << testing::PrintToString(r);
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        // The increment yields the count before this rectangle, so a second rectangle over the
        // same pixel fails here.
        EXPECT_EQ(covered[std::size_t{y} * c.width + x]++, 0)
            << "over another at " << x << "," << y;
      }
    }
  }
  // The tiles lie inside the image because the frame was accepted. Pixels outside the tiles are
  // not looked at, so the rectangles may cover more than was written.
  for (const SentTile& t : c.tiles) {
    for (std::uint32_t y = t.y; y < t.y + t.height; ++y) {
      for (std::uint32_t x = t.x; x < t.x + t.width; ++x) {
        EXPECT_EQ(covered[std::size_t{y} * c.width + x], 1) << "not covered: " << x << "," << y;
      }
    }
  }
}

// Applied with a decoder that shares every frame out over its threads, in
// windows of one tile, two, and all: the same outcome and the same bytes as
// on one thread, for both forms (tiles that overlap are written in order,
// and a tile that fails leaves the later ones unwritten, whichever window
// they are in).
TEST_P(ApplyCaseTest, SharedOutOverThreadsTheOutcomeAndBytesAreTheSame) {
  const ApplyCase& c = GetParam();
  const auto frame = make_frame(c);
  // For FailureKeepsEarlierTiles, whose third tile is bad, a window of two puts the bad tile and
  // the valid one after it together, a window of one separates them, and 256 holds the whole
  // frame.
  for (const std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{256}}) {
    SCOPED_TRACE("window of " + std::to_string(window));
    TileDecoder decoder(
        DecoderOptions{.threads = 4, .min_tiles_to_share = 1, .window_tiles = window});
    FrameBuffer alone = start_buffer(c.start);
    FrameBuffer shared = start_buffer(c.start);
    // Compares the whole result, so either the rectangles and their order or the error must match.
    EXPECT_EQ(apply_frame(shared, frame, decoder), apply_frame(alone, frame));
    EXPECT_EQ(shared.width, alone.width);
    EXPECT_EQ(shared.height, alone.height);
    EXPECT_TRUE(bytes_of(shared) == bytes_of(alone));

    // Fresh buffers, because the first pair has already been drawn into. The decoder is the same
    // one, so it also has to work for a second frame.
    FrameBuffer bounded_alone = start_buffer(c.start);
    FrameBuffer bounded_shared = start_buffer(c.start);
    EXPECT_EQ(apply_frame_bounded(bounded_shared, frame, decoder),
              apply_frame_bounded(bounded_alone, frame));
    EXPECT_TRUE(bytes_of(bounded_shared) == bytes_of(bounded_alone));
  }
}

// The row's name becomes part of the test name, so it must be unique and made of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Table, ApplyCaseTest, testing::ValuesIn(apply_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// FrameBuffer's fields are public: a size without pixels must not be
// mistaken for an image to draw into.
TEST(ApplyFrameTest, SizeWithoutPixelsNeedsKeyframe) {
  FrameBuffer buffer;
  buffer.width = 100;
  buffer.height = 70;
  const auto pixel = random_image(1, 1, 5);
  const auto tile_data = lz4_block(pixel);
  proto::EncodedFrame delta{2, 100, 70, false, {{0, 0, 1, 1, tile_data}}};
  // The frame's size matches the buffer's fields, so comparing sizes alone would accept this
  // delta; the missing pixels have to be noticed as well.
  EXPECT_EQ(apply_frame(buffer, delta).error(), CodecError(CodecError::NeedKeyframe{}));

  // Again the same size as the fields: the keyframe must still allocate its 28000 bytes although
  // the size does not change.
  proto::EncodedFrame keyframe{3, 100, 70, true, {{0, 0, 1, 1, tile_data}}};
  ASSERT_TRUE(apply_frame(buffer, keyframe).has_value());
  ASSERT_EQ(buffer.pixels.size(), 100U * 70 * 4);
  EXPECT_TRUE(std::equal(pixel.begin(), pixel.end(), buffer.pixels.begin()));
}

}  // namespace
}  // namespace qerno::codec
