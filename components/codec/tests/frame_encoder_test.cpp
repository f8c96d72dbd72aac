/*
 * Feeds sequences of images to one FrameEncoder through compress_frame and checks what comes of
 * each: an error, no frame, or a frame with a given sequence number, keyframe flag and tile list.
 * The encoder remembers the last image, so the result for one shot depends on those before it and
 * their order matters. Tile contents are decoded and compared with the image handed in. Every
 * sequence runs once with a borrowed span and once with a moved vector, which also shows what the
 * caller gets back. Separate tests cover thread counts and moving an encoder.
 */
#include "qerno/codec/frame_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "codec_test_support.h"
#include "qerno/codec/tile_grid.h"

namespace qerno::codec {
namespace {

using codec_testing::random_image;
using codec_testing::rect_pixels;
using codec_testing::rects_of;
using codec_testing::tile_contents;

struct Pixel {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
// Stands for success without a frame, which is what an unchanged image gives; it is not an error.
struct NoFrame {};
// The parts of a frame that a row predicts. Pixel contents are left out because the test compares
// them with the image itself.
struct Shape {
  std::uint64_t seq = 0;
  bool keyframe = false;
  std::vector<Rect> tiles;
};
using Outcome = std::variant<CodecError, NoFrame, Shape>;

// One image handed to the encoder and what must come of it.
struct Shot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seed = 0;           // the base image; 0 is all zeros
  std::vector<Pixel> touched = {};  // pixels changed from the base image
  bool force = false;
  std::optional<std::size_t> bytes = std::nullopt;  // a pixel array of this length instead
  Outcome expect = NoFrame{};
};

// The shots go to a single encoder in this order, so inserting or removing one changes the
// sequence numbers and tiles expected after it.
struct EncoderCase {
  std::string name;
  std::vector<Shot> shots;
};
[[maybe_unused]] void PrintTo(const EncoderCase& c, std::ostream* out) {
  *out << c.name;
}

// The tiles of a keyframe, for sizes too large to list by hand.
std::vector<Rect> every_tile(std::uint32_t width, std::uint32_t height) {
  // Row by row, with the last column and row cut to the image. For 200 x 130 the columns start at
  // 0, 64, 128 and 192, the last 8 wide, and the third row is 2 high, which makes 12 tiles.
  std::vector<Rect> rects;
  for (std::uint32_t y = 0; y < height; y += kTileSize) {
    for (std::uint32_t x = 0; x < width; x += kTileSize) {
      rects.push_back({x, y, std::min(kTileSize, width - x), std::min(kTileSize, height - y)});
    }
  }
  return rects;
}

// The order counts, since the test compares the lists element by element.
const std::vector<Rect> k100x70 = {
    {0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}};

// Base 100 x 70 keyframe, then one changed pixel: exactly its tile travels.
EncoderCase one_pixel(std::string name, Pixel pixel, Rect tile) {
  // Both shots use seed 7, so the touched pixel is the only difference between the two images.
  return {std::move(name),
          {{100, 70, 7, {}, false, {}, Shape{1, true, k100x70}},
           {100, 70, 7, {pixel}, false, {}, Shape{2, false, {tile}}}}};
}

// Touched pixels apply to the base image of their own shot, not to the shot before. In
// NewSizeAfterDeltasIsKeyframe the third shot lists {1, 1} again along with {80, 1}; the first is
// already in the encoder's image, so only the tile at 64,0 is sent. A 100 x 70 image takes 100 *
// 70 * 4 = 28000 bytes, hence the lengths of 27999 and 28001 on either side.
std::vector<EncoderCase> encoder_cases() {
  // name, then each shot: width, height, seed, touched pixels, force, pixel bytes, outcome
  return {
      {"OnePixelImageIsOneTile", {{1, 1, 3, {}, false, {}, Shape{1, true, {{0, 0, 1, 1}}}}}},
      {"KeyframeTilesInRowMajorOrder", {{100, 70, 3, {}, false, {}, Shape{1, true, k100x70}}}},
      {"WidthOfMaxSideAccepted",
       {{kMaxFrameSide, 1, 3, {}, false, {}, Shape{1, true, every_tile(kMaxFrameSide, 1)}}}},
      {"HeightOfMaxSideAccepted",
       {{1, kMaxFrameSide, 3, {}, false, {}, Shape{1, true, every_tile(1, kMaxFrameSide)}}}},
      {"WidthPastMaxSideFails",
       {{16385, 100, 0, {}, false, {}, CodecError::BadFrameSize{16385, 100}}}},
      {"HeightPastMaxSideFails",
       {{1, 16385, 0, {}, false, {}, CodecError::BadFrameSize{1, 16385}}}},
      {"ZeroWidthFails", {{0, 70, 0, {}, false, {}, CodecError::BadFrameSize{0, 70}}}},
      {"ZeroHeightFails", {{70, 0, 0, {}, false, {}, CodecError::BadFrameSize{70, 0}}}},
      {"ShortPixelArrayFails",
       {{100, 70, 0, {}, false, 27999, CodecError::PixelBufferSize{27999, 28000}}}},
      {"LongPixelArrayFails",
       {{100, 70, 0, {}, false, 28001, CodecError::PixelBufferSize{28001, 28000}}}},
      {"SameImageGivesNoneAndSeqHasNoGap",
       {{100, 70, 7, {}, false, {}, Shape{1, true, k100x70}},
        {100, 70, 7, {}, false, {}, NoFrame{}},
        {100, 70, 7, {}, false, {}, NoFrame{}},
        {100, 70, 7, {{5, 5}}, false, {}, Shape{2, false, {{0, 0, 64, 64}}}}}},
      one_pixel("ChangeInFirstPixel", {0, 0}, {0, 0, 64, 64}),
      one_pixel("ChangeInLastRowOfTile", {63, 63}, {0, 0, 64, 64}),
      one_pixel("ChangeInNarrowColumn", {64, 0}, {64, 0, 36, 64}),
      one_pixel("ChangeInLowRow", {0, 64}, {0, 64, 64, 6}),
      one_pixel("ChangeInLastPixel", {99, 69}, {64, 64, 36, 6}),
      {"ChangesInSeveralTilesComeInGridOrder",
       {{200, 130, 7, {}, false, {}, Shape{1, true, every_tile(200, 130)}},
        {200,
         130,
         7,
         {{150, 129}, {70, 60}, {5, 63}, {199, 0}},
         false,
         {},
         Shape{2, false, {{0, 0, 64, 64}, {64, 0, 64, 64}, {192, 0, 8, 64}, {128, 128, 64, 2}}}}}},
      {"ForcedKeyframeOfSameImageCarriesEveryTile",
       {{100, 70, 7, {}, false, {}, Shape{1, true, k100x70}},
        {100, 70, 7, {}, true, {}, Shape{2, true, k100x70}}}},
      {"NewSizeAfterDeltasIsKeyframe",
       {{100, 70, 7, {}, false, {}, Shape{1, true, k100x70}},
        {100, 70, 7, {{1, 1}}, false, {}, Shape{2, false, {{0, 0, 64, 64}}}},
        {100, 70, 7, {{1, 1}, {80, 1}}, false, {}, Shape{3, false, {{64, 0, 36, 64}}}},
        {70, 100, 7, {}, false, {}, Shape{4, true, every_tile(70, 100)}},
        {70, 100, 7, {}, false, {}, NoFrame{}}}},
      {"SameBytesOtherShapeIsKeyframe",
       {{100, 70, 7, {}, false, {}, Shape{1, true, k100x70}},
        {70, 100, 7, {}, false, {}, Shape{2, true, every_tile(70, 100)}}}},
      {"ErrorsLeaveEncoderAsItWas",
       {{100, 70, 7, {}, false, {}, Shape{1, true, k100x70}},
        {0, 70, 0, {}, false, {}, CodecError::BadFrameSize{0, 70}},
        {100, 70, 7, {}, false, 12, CodecError::PixelBufferSize{12, 28000}},
        {100, 70, 7, {}, false, {}, NoFrame{}},
        {100, 70, 7, {{64, 64}}, false, {}, Shape{2, false, {{64, 64, 36, 6}}}}}},
  };
}

// The two ways to call compress_frame: with a span the encoder only reads, or with a vector it may
// take over.
enum class Form { Copy, Move };

class EncoderCaseTest : public testing::TestWithParam<std::tuple<EncoderCase, Form>> {};

// Pixels are touched while the array still has its full length, and only then is it resized, so
// the offsets stay within the array even for a shot with a short one.
std::vector<std::uint8_t> make_image(const Shot& shot) {
  auto image = shot.seed == 0 ? std::vector<std::uint8_t>(std::size_t{shot.width} * shot.height * 4)
                              : random_image(shot.width, shot.height, shot.seed);
  for (const Pixel& p : shot.touched) {
    const std::size_t at = (std::size_t{p.y} * shot.width + p.x) * 4;
    // XOR with a non-zero value changes the byte whatever it held. Listing the same pixel twice in
    // one shot would undo the change.
    image[at + 1] ^= 0x5A;  // one byte of the pixel is enough to count
  }
  if (shot.bytes) {
    // Cuts the array or pads it with zeros, while the shot goes on declaring its original width
    // and height.
    image.resize(*shot.bytes);
  }
  return image;
}

TEST_P(EncoderCaseTest, GivesExpectedFrames) {
  const auto& [c, form] = GetParam();
  FrameEncoder encoder;
  std::vector<std::uint8_t> kept;  // the last image that made a frame
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < c.shots.size(); ++i) {
    SCOPED_TRACE("shot " + std::to_string(i));
    const Shot& shot = c.shots[i];
    const std::vector<std::uint8_t> image = make_image(shot);

    // A separate copy, because the Move form may take its contents while image is still needed for
    // the comparisons below.
    std::vector<std::uint8_t> handed = image;
    // Only the chosen branch is evaluated, so handed is given up in the Move form alone.
    const auto result =
        form == Form::Copy
            ? compress_frame(encoder, shot.width, shot.height, std::span(image), shot.force)
            : compress_frame(encoder, shot.width, shot.height, std::move(handed), shot.force);

    if (const auto* error = std::get_if<CodecError>(&shot.expect)) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *error);
    } else if (std::holds_alternative<NoFrame>(shot.expect)) {
      // Two layers: the outer value says there was no error, the inner one is empty because there
      // is nothing to send.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_FALSE(result->has_value());
    } else {
      const Shape& shape = std::get<Shape>(shot.expect);
      ASSERT_TRUE(result.has_value()) << result.error().message();
      ASSERT_TRUE(result->has_value());
      const proto::EncodedFrame& frame = **result;
      EXPECT_EQ(frame.seq, shape.seq);
      EXPECT_EQ(frame.keyframe, shape.keyframe);
      EXPECT_EQ(frame.width, shot.width);
      EXPECT_EQ(frame.height, shot.height);
      ASSERT_EQ(rects_of(frame), shape.tiles);
      // Each tile is checked against its own rectangle of the full image, so right positions with
      // pixels from the wrong place would still fail.
      for (const proto::Tile& tile : frame.tiles) {
        EXPECT_EQ(tile_contents(tile), rect_pixels(image, shot.width, codec_testing::rect_of(tile)))
            << "tile " << tile.x << "," << tile.y;
      }
      // Changes only when a frame is made. After an error or an unchanged image the encoder's
      // count must therefore stay where it was, which keeps the sequence free of gaps.
      frames = shape.seq;
    }

    if (form == Form::Move) {
      // A frame swaps the image in and hands back the one kept before;
      // anything else leaves the caller's pixels alone.
      const bool made_frame = result && *result;
      // For the first frame kept is still empty, so the caller must get an empty vector back. In
      // the last shot of SameImageGivesNoneAndSeqHasNoGap the caller gets the image of the first
      // shot.
      EXPECT_EQ(handed, made_frame ? kept : image);
    }
    // Has to follow the check above, which needs the image from before this shot.
    if (result && *result) {
      kept = image;
    }
    EXPECT_EQ(encoder.frames(), frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderCaseTest,
                         testing::Combine(testing::ValuesIn(encoder_cases()),
                                          testing::Values(Form::Copy, Form::Move)),
                         [](const auto& param_info) {
                           // The suffix keeps the names apart, since each case is instantiated
                           // once per form.
                           return std::get<0>(param_info.param).name +
                                  (std::get<1>(param_info.param) == Form::Copy ? "_Copy" : "_Move");
                         });

// A request for 0 threads is raised to 1. For 1000 only the range is checked, not an exact number.
TEST(FrameEncoderTest, ThreadCountIsBounded) {
  EXPECT_EQ(FrameEncoder().threads(), 1U);
  EXPECT_EQ(FrameEncoder(EncoderOptions{0}).threads(), 1U);
  const unsigned most = FrameEncoder(EncoderOptions{1000}).threads();
  EXPECT_GE(most, 1U);
  EXPECT_LE(most, kMaxCodecThreads);
}

TEST(CodecThreadsTest, HalfTheProcessorsWithinTheBounds) {
  struct Case {
    unsigned processors;
    unsigned threads;
  };
  // Halves are rounded down, so 3 processors give 1 thread and 9 give 4. The ends show the bounds:
  // 0 and 1 still give 1 thread, and 64 gives 4 rather than 32.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{6, 3},
                       Case{8, 4}, Case{9, 4}, Case{64, 4}}) {
    EXPECT_EQ(codec_threads_for(c.processors), c.threads) << c.processors << " processors";
  }
}

// An encoder may be moved to a new owner, which carries on where it
// left off, and the old one must not read the image it gave away.
TEST(FrameEncoderTest, MovedEncoderCarriesOn) {
  const auto image = random_image(100, 70, 4);
  FrameEncoder first;
  ASSERT_TRUE(compress_frame(first, 100, 70, std::span(image), false).has_value());
  FrameEncoder second = std::move(first);
  const auto same = compress_frame(second, 100, 70, std::span(image), false);
  ASSERT_TRUE(same.has_value());
  // No frame for the same image shows that the remembered image moved along; an encoder without it
  // would have sent a keyframe.
  EXPECT_FALSE(same->has_value());

  // Uses the moved-from encoder on purpose. It must act as one that holds no image, so the same
  // pixels give a keyframe although none is forced.
  const auto again = compress_frame(first, 100, 70, std::span(image), false);  // NOLINT
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_TRUE((*again)->keyframe);
}

}  // namespace
}  // namespace qerno::codec
