// Counts the bytes that the global operator new hands out and operator
// delete takes back, so that a test can see what a step holds at most and
// what it keeps. Blocks that the C library's malloc gives directly (such as
// the pixels of a FrameBuffer) are not counted.
//
//   HeapCounter counter;                // counts from here
//   ... code under test ...
//   EXPECT_LE(counter.peak(), limit);   // most bytes held at one moment
//   EXPECT_LE(counter.live(), kept);    // bytes still held now
//
// AllocationCeiling makes operator new fail as it does when the memory
// cannot be had:
//
//   AllocationCeiling ceiling(1 << 20);  // larger blocks throw bad_alloc
//
// Linking this file replaces the global operator new and delete of the whole
// test program (each forwards to the one it replaces), so it goes into a
// test program of its own. One counter and one ceiling at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qerno::desktop_testing {

class HeapCounter {
 public:
  HeapCounter();
  ~HeapCounter();
  HeapCounter(const HeapCounter&) = delete;
  HeapCounter& operator=(const HeapCounter&) = delete;

  // Bytes allocated since the counter began less the bytes freed since (less
  // than zero when blocks older than the counter were freed).
  std::int64_t live() const;
  // The largest value live() had since the counter began.
  std::int64_t peak() const;
};

class AllocationCeiling {
 public:
  // Every operator new of more than `bytes` throws std::bad_alloc until
  // the ceiling is gone.
  explicit AllocationCeiling(std::size_t bytes);
  ~AllocationCeiling();
  AllocationCeiling(const AllocationCeiling&) = delete;
  AllocationCeiling& operator=(const AllocationCeiling&) = delete;
};

}  // namespace qerno::desktop_testing
