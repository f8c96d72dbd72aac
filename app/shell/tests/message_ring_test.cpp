#include "message_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace qerno::shell {
namespace {

constexpr std::size_t kBlock = MessageRing::kAlignment;

TEST(MessageRing, PlacesOneAfterAnotherAndWrapsOnceTheOldestAreLetGo) {
  MessageRing ring(10 * kBlock);
  EXPECT_EQ(ring.place(1, 3 * kBlock), 0u);
  EXPECT_EQ(ring.place(2, 3 * kBlock - 5), 3 * kBlock);  // rounded up to its block
  EXPECT_EQ(ring.place(3, 3 * kBlock), 6 * kBlock);
  EXPECT_EQ(ring.held(), 3u);
  // One block left at the end, none at the start.
  EXPECT_EQ(ring.place(4, 2 * kBlock), std::nullopt);
  EXPECT_TRUE(ring.release(1));
  // The end is still too short; the start has room now.
  EXPECT_EQ(ring.place(4, 2 * kBlock), 0u);
  // Wrapped: the gap up to the oldest held message is one block.
  EXPECT_EQ(ring.place(5, 2 * kBlock), std::nullopt);
  EXPECT_EQ(ring.place(5, kBlock), 2 * kBlock);
  EXPECT_EQ(ring.place(6, 1), std::nullopt);
  EXPECT_EQ(ring.held(), 4u);
}

TEST(MessageRing, SpaceComesBackOldestFirstWhateverOrderThePageLetsGo) {
  MessageRing ring(4 * kBlock);
  ASSERT_EQ(ring.place(1, 2 * kBlock), 0u);
  ASSERT_EQ(ring.place(2, 2 * kBlock), 2 * kBlock);
  EXPECT_TRUE(ring.release(2));
  EXPECT_EQ(ring.held(), 1u);
  // Message 1 holds the start, message 2 still takes its place behind it.
  EXPECT_EQ(ring.place(3, kBlock), std::nullopt);
  EXPECT_FALSE(ring.release(2));  // once only
  EXPECT_FALSE(ring.release(9));  // never placed
  EXPECT_TRUE(ring.release(1));
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.place(3, 4 * kBlock), 0u);  // an empty ring starts at the start
}

TEST(MessageRing, EmptyMessagesTakeABlockAndOversizedOnesNever) {
  MessageRing ring(2 * kBlock);
  EXPECT_EQ(ring.place(1, 0), 0u);
  EXPECT_EQ(ring.place(2, 0), kBlock);
  EXPECT_EQ(ring.place(3, 0), std::nullopt);
  EXPECT_TRUE(ring.release(1));
  EXPECT_TRUE(ring.release(2));
  EXPECT_EQ(ring.place(4, 2 * kBlock + 1), std::nullopt);
  EXPECT_TRUE(ring.empty());
}

TEST(MessageRing, NoTwoHeldMessagesEverOverlap) {
  // A long run of sizes and releases: every placement lies inside the ring
  // and apart from every message still held.
  MessageRing ring(37 * kBlock);
  struct Held {
    std::uint64_t seq;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Held> held;
  std::uint64_t seq = 1;
  for (int step = 0; step < 5000; ++step) {
    const std::size_t length = (step * 7919) % (12 * kBlock) + 1;
    if (auto offset = ring.place(seq, length)) {
      ASSERT_LE(*offset + length, ring.capacity());
      for (const auto& other : held) {
        ASSERT_TRUE(*offset + length <= other.offset || other.offset + other.size <= *offset)
            << "step " << step;
      }
      held.push_back({seq, *offset, length});
      ++seq;
    } else {
      ASSERT_FALSE(held.empty()) << "an empty ring refused " << length;
      // Let go of one, not always the oldest.
      const std::size_t pick = (step % 3 == 0 && held.size() > 1) ? 1 : 0;
      ASSERT_TRUE(ring.release(held[pick].seq));
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    ASSERT_EQ(ring.held(), held.size());
  }
}

}  // namespace
}  // namespace qerno::shell
