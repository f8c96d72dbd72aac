// A keyframe asks for up to 1 GiB of image, and the size comes from the
// remote peer. This program runs under an allocation ceiling (its own, since
// the ceiling holds for the whole process) so that such a keyframe really
// cannot be had, and checks that it gives an error value.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "codec_test_support.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/codec/tile_grid.h"

#if defined(__SANITIZE_ADDRESS__)
#define QERNO_CODEC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QERNO_CODEC_TEST_ASAN 1
#endif
#endif

#ifdef QERNO_CODEC_TEST_ASAN
// AddressSanitizer reserves far more address space than any limit could
// allow, so the ceiling is its own: allocations above 256 MiB fail, and
// fail by returning null rather than by ending the process.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif

namespace qerno::codec {
namespace {

constexpr std::size_t kHeadroomBytes = std::size_t{256} << 20;

// Without AddressSanitizer, cap the address space a little above what the
// process already uses.
void limit_address_space() {
#ifndef QERNO_CODEC_TEST_ASAN
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) {
      pages = 0;
    }
    std::fclose(statm);
  }
  ASSERT_GT(pages, 0);
  const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + kHeadroomBytes;
  const rlimit cap{limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
#endif
}

TEST(FrameBufferMemoryTest, KeyframeTooLargeForMemoryIsAnError) {
  limit_address_space();
  const auto pixel = codec_testing::random_image(1, 1, 5);
  const proto::EncodedFrame small{1, 2, 2, true, {{1, 1, 1, 1, codec_testing::lz4_block(pixel)}}};
  FrameBuffer buffer;
  ASSERT_TRUE(apply_frame(buffer, small).has_value());

  const proto::EncodedFrame huge{
      2, kMaxFrameSide, kMaxFrameSide, true, {{0, 0, 1, 1, codec_testing::lz4_block(pixel)}}};
  const auto result = apply_frame(buffer, huge);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CodecError(CodecError::OutOfMemory{kMaxFrameSide, kMaxFrameSide}));
  EXPECT_EQ(result.error().message(), "not enough memory for a 16384x16384 frame");
  // Left empty, so the next delta asks for a keyframe instead of drawing
  // into an image that is gone.
  EXPECT_EQ(buffer.width, 0U);
  EXPECT_EQ(buffer.height, 0U);
  EXPECT_TRUE(buffer.pixels.empty());
  const proto::EncodedFrame delta{3, 2, 2, false, {{1, 1, 1, 1, codec_testing::lz4_block(pixel)}}};
  EXPECT_EQ(apply_frame(buffer, delta).error(), CodecError(CodecError::NeedKeyframe{}));

  // A keyframe of a size that fits still works afterwards.
  ASSERT_TRUE(apply_frame(buffer, small).has_value());
  EXPECT_EQ(buffer.pixels.size(), 16U);
}

}  // namespace
}  // namespace qerno::codec
