#include "freed_memory_watch.h"

#include <dlfcn.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr std::size_t kMaxSecret = 256;
std::array<char, kMaxSecret> watched_text{};
// 0 while nothing is watched.
std::atomic<std::size_t> watched_length{0};
std::atomic<std::size_t> hits{0};

void inspect(const void* block, std::size_t size) {
  const std::size_t length = watched_length.load(std::memory_order_acquire);
  if (length == 0 || block == nullptr || size < length) {
    return;
  }
  if (memmem(block, size, watched_text.data(), length) != nullptr) {
    hits.fetch_add(1, std::memory_order_relaxed);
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

using UnsizedDelete = void (*)(void*) noexcept;
using SizedDelete = void (*)(void*, std::size_t) noexcept;

}  // namespace

void operator delete(void* block) noexcept {
  static const auto next = replaced<UnsizedDelete>("_ZdlPv");
  if (block != nullptr) {
    inspect(block, malloc_usable_size(block));
  }
  next(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  static const auto next = replaced<SizedDelete>("_ZdlPvm");
  inspect(block, size);
  next(block, size);
}

namespace qerno::desktop_testing {

FreedMemoryWatch::FreedMemoryWatch(std::string_view secret) {
  if (secret.empty() || secret.size() > kMaxSecret) {
    throw std::invalid_argument("a watched text has 1 to 256 bytes");
  }
  std::memcpy(watched_text.data(), secret.data(), secret.size());
  hits.store(0);
  watched_length.store(secret.size(), std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  watched_length.store(0, std::memory_order_release);
}

std::size_t FreedMemoryWatch::blocks_with_secret() const {
  return hits.load();
}

}  // namespace qerno::desktop_testing
