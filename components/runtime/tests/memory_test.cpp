#include "qerno/runtime/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qerno::runtime {
namespace {

// Bytes held in blocks that have a mapping of their own.
std::size_t mapped_bytes() {
  return mallinfo2().hblkhd;
}

// Stores the block where the compiler must assume it is read, so that the
// allocation is not optimised away.
std::uint8_t* volatile seen_block = nullptr;

// A session's image, freed at its end, and then the next session's: each
// one must have a mapping of its own and give it back when freed. Without
// the setting, glibc maps the first and serves the later ones from an arena,
// which keeps their room once they are freed.
TEST(MemoryTest, EveryFreedImageGoesBackToTheSystem) {
  if (!map_large_blocks_apart()) {
    GTEST_SKIP() << "this build's allocator is a sanitizer's";
  }
  constexpr std::size_t kImageBytes = std::size_t{1920} * 1080 * 4;
  for (int session = 0; session < 3; ++session) {
    const std::size_t before = mapped_bytes();
    auto image = std::make_unique_for_overwrite<std::uint8_t[]>(kImageBytes);
    seen_block = image.get();
    EXPECT_GE(mapped_bytes(), before + kImageBytes) << "session " << session;
    image.reset();
    seen_block = nullptr;
    EXPECT_EQ(mapped_bytes(), before) << "session " << session;
  }
}

TEST(MemoryTest, ThresholdTheAllocatorCannotTakeIsRefused) {
  EXPECT_FALSE(map_large_blocks_apart(std::size_t{1} << 40));
}

}  // namespace
}  // namespace qerno::runtime
