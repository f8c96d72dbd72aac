#include "qerno/runtime/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qerno::runtime {
namespace {

// The probes read glibc's own accounting; other allocators have no setting
// to check.
#if defined(__GLIBC__)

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
  if (!limit_retained_memory()) {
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

// Arenas glibc has made so far, read from its own report.
std::size_t arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = open_memstream(&text, &size);
  if (report == nullptr) {
    return 0;
  }
  malloc_info(0, report);
  std::fclose(report);
  std::string_view view(text, size);
  std::size_t count = 0;
  for (auto at = view.find("<heap nr="); at != std::string_view::npos;
       at = view.find("<heap nr=", at + 1)) {
    ++count;
  }
  std::free(text);
  return count;
}

// Threads that allocate at the same time share the arenas: each arena keeps
// what its threads freed, so their number bounds what stays.
TEST(MemoryTest, ThreadsAllocatingAtOnceShareFewArenas) {
  if (!limit_retained_memory()) {
    GTEST_SKIP() << "this build's allocator is a sanitizer's";
  }
  constexpr int kThreads = 8;
  std::latch all_hold(kThreads);
  std::latch counted(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto block = std::make_unique_for_overwrite<std::uint8_t[]>(4096);
      seen_block = block.get();
      all_hold.count_down();
      counted.wait();
    });
  }
  all_hold.wait();
  EXPECT_LE(arena_count(), static_cast<std::size_t>(kMaxArenas));
  counted.count_down();
}

#else

TEST(MemoryTest, AllocatorWithoutTheSettingSaysSo) {
  EXPECT_FALSE(limit_retained_memory());
}

#endif

TEST(MemoryTest, ThresholdTheAllocatorCannotTakeIsRefused) {
  EXPECT_FALSE(limit_retained_memory(std::size_t{1} << 40));
}

}  // namespace
}  // namespace qerno::runtime
