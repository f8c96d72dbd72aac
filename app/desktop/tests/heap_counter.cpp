#include "heap_counter.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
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
  const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block))) +
                   static_cast<std::int64_t>(malloc_usable_size(block));
  auto peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void freed(void* block) {
  if (block != nullptr && counting.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  }
}

// The definition this file replaces: the sanitizer's or the C++ library's.
template <class Function>
Function replaced(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::abort();
  }
  Function function = nullptr;
  std::memcpy(&function, &found, sizeof function);
  return function;
}

using New = void* (*)(std::size_t);
using UnsizedDelete = void (*)(void*) noexcept;
using SizedDelete = void (*)(void*, std::size_t) noexcept;

}  // namespace

void* operator new(std::size_t size) {
  static const auto next = replaced<New>("_Znwm");
  check_ceiling(size);
  void* block = next(size);
  allocated(block);
  return block;
}

void* operator new[](std::size_t size) {
  static const auto next = replaced<New>("_Znam");
  check_ceiling(size);
  void* block = next(size);
  allocated(block);
  return block;
}

void operator delete(void* block) noexcept {
  static const auto next = replaced<UnsizedDelete>("_ZdlPv");
  freed(block);
  next(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  static const auto next = replaced<SizedDelete>("_ZdlPvm");
  freed(block);
  next(block, size);
}

void operator delete[](void* block) noexcept {
  static const auto next = replaced<UnsizedDelete>("_ZdaPv");
  freed(block);
  next(block);
}

void operator delete[](void* block, std::size_t size) noexcept {
  static const auto next = replaced<SizedDelete>("_ZdaPvm");
  freed(block);
  next(block, size);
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
