/*
 * Keeps a running total of heap bytes by replacing the global new and delete, and can refuse large
 * requests. A new goes through check_ceiling(), the next allocator and then allocated(), which
 * adds the block and raises the peak; a delete goes through freed() before the block is passed on.
 * HeapCounter zeroes the totals and switches counting on, while AllocationCeiling changes only the
 * limit, so either works without the other.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "heap_hooks.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
// SIZE_MAX stands for no ceiling, as no size is greater.
std::atomic<std::size_t> ceiling{SIZE_MAX};

void check_ceiling(std::size_t size) {
  if (size > ceiling.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
}

void allocated(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed)) {
    return;
  }
  // fetch_add returns the total before the addition, so the block is added once more: 100 live
  // bytes and a block of 32 give 132.
  const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(
                       qerno::desktop_testing::heap::usable_size(block))) +
                   static_cast<std::int64_t>(qerno::desktop_testing::heap::usable_size(block));
  auto peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as large.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void freed(void* block) {
  if (block != nullptr && counting.load(std::memory_order_relaxed)) {
    // Subtracts the usable size, the same measure allocated() adds, and reads it while the block
    // still exists.
    live_bytes.fetch_sub(
        static_cast<std::int64_t>(qerno::desktop_testing::heap::usable_size(block)));
  }
}

}  // namespace

void* operator new(std::size_t size) {
  check_ceiling(size);
  void* block = qerno::desktop_testing::heap::next_new(size);
  allocated(block);
  return block;
}

void* operator new[](std::size_t size) {
  check_ceiling(size);
  void* block = qerno::desktop_testing::heap::next_new_array(size);
  allocated(block);
  return block;
}

void operator delete(void* block) noexcept {
  freed(block);
  qerno::desktop_testing::heap::next_delete(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  freed(block);
  qerno::desktop_testing::heap::next_delete_sized(block, size);
}

void operator delete[](void* block) noexcept {
  freed(block);
  qerno::desktop_testing::heap::next_delete_array(block);
}

void operator delete[](void* block, std::size_t size) noexcept {
  freed(block);
  qerno::desktop_testing::heap::next_delete_array_sized(block, size);
}

namespace qerno::desktop_testing {

HeapCounter::HeapCounter() {
  live_bytes.store(0);
  peak_bytes.store(0);
  counting.store(true);
}

HeapCounter::~HeapCounter() {
  counting.store(false);
}

std::int64_t HeapCounter::live() const {
  return live_bytes.load();
}

std::int64_t HeapCounter::peak() const {
  return peak_bytes.load();
}

AllocationCeiling::AllocationCeiling(std::size_t bytes) {
  ceiling.store(bytes);
}

AllocationCeiling::~AllocationCeiling() {
  ceiling.store(SIZE_MAX);
}

}  // namespace qerno::desktop_testing
