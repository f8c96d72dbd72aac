#include "qerno/runtime/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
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

// Of the whole pages inside [first, last), those in memory now and all.
struct Pages {
  std::size_t resident = 0;
  std::size_t all = 0;
};

Pages pages_inside(std::uintptr_t first, std::uintptr_t last) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  first = (first + page - 1) / page * page;
  last = last / page * page;
  if (last <= first) {
    return {};
  }
  std::vector<unsigned char> states((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, states.data()) != 0) {
    ADD_FAILURE() << "mincore: " << std::strerror(errno);
    return {};
  }
  return {static_cast<std::size_t>(std::count_if(states.begin(), states.end(),
                                                 [](unsigned char s) { return (s & 1) != 0; })),
          states.size()};
}

// A keyframe's tiles: blocks below the own-mapping threshold, written, and
// freed between blocks that outlive them. An arena gives back only free
// room at its top, so freeing alone leaves their pages resident.
TEST(MemoryTest, TheRoomOfBlocksFreedBetweenLiveOnesGoesBackToTheSystem) {
  if (!limit_retained_memory()) {
    GTEST_SKIP() << "this build's allocator is a sanitizer's";
  }
  constexpr std::size_t kTileBytes = 16 * 1024;
  constexpr std::size_t kTiles = 512;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  blocks.reserve(2 * kTiles);
  for (std::size_t n = 0; n < 2 * kTiles; ++n) {
    blocks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kTileBytes));
    std::memset(blocks.back().get(), static_cast<int>(n), kTileBytes);
  }
  // Every other one is freed: a tile; the rest outlive them. The free
  // block's own bookkeeping sits in its first bytes, which stay.
  std::vector<std::uintptr_t> freed;
  for (std::size_t n = 0; n < blocks.size(); n += 2) {
    freed.push_back(reinterpret_cast<std::uintptr_t>(blocks[n].get()));
    blocks[n].reset();
  }
  auto tile_pages = [&] {
    Pages total;
    for (const auto at : freed) {
      const auto inside = pages_inside(at + 64, at + kTileBytes);
      total.resident += inside.resident;
      total.all += inside.all;
    }
    return total;
  };
  const Pages held = tile_pages();
  ASSERT_GT(held.all, kTiles);
  ASSERT_GE(held.resident, held.all * 9 / 10) << "freeing alone gave them back";

  EXPECT_TRUE(release_free_memory());
  EXPECT_LE(tile_pages().resident, held.all / 10);
}

#else

TEST(MemoryTest, AllocatorWithoutTheSettingSaysSo) {
  EXPECT_FALSE(limit_retained_memory());
  EXPECT_FALSE(release_free_memory());
}

#endif

TEST(MemoryTest, ThresholdTheAllocatorCannotTakeIsRefused) {
  EXPECT_FALSE(limit_retained_memory(std::size_t{1} << 40));
}

}  // namespace
}  // namespace qerno::runtime
