/*
 * Searches heap blocks for a watched text at the moment they are deleted. The constructor copies
 * the text into a static array and publishes its length; the replaced operator delete then shows a
 * block to inspect() before handing it on, and blocks_with_secret() reads the tally. The length
 * doubles as the switch: the destructor turns the search off by setting it to 0.
 */
#include "freed_memory_watch.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "heap_hooks.h"

namespace {

constexpr std::size_t kMaxSecret = 256;
std::array<char, kMaxSecret> watched_text{};
// 0 while nothing is watched.
std::atomic<std::size_t> watched_length{0};
std::atomic<std::size_t> hits{0};

void inspect(const void* block, std::size_t size) {
  // Pairs with the release store in the constructor: a thread that sees the length also sees the
  // copied text.
  const std::size_t length = watched_length.load(std::memory_order_acquire);
  if (length == 0 || block == nullptr || size < length) {
    return;
  }
  const std::string_view bytes(static_cast<const char*>(block), size);
  if (bytes.find(std::string_view(watched_text.data(), length)) != std::string_view::npos) {
    hits.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void operator delete(void* block) noexcept {
  if (block != nullptr) {
    inspect(block, qerno::desktop_testing::heap::usable_size(block));
  }
  qerno::desktop_testing::heap::next_delete(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  inspect(block, size);
  qerno::desktop_testing::heap::next_delete_sized(block, size);
}

namespace qerno::desktop_testing {

FreedMemoryWatch::FreedMemoryWatch(std::string_view secret) {
  if (secret.empty() || secret.size() > kMaxSecret) {
    throw std::invalid_argument("a watched text has 1 to 256 bytes");
  }
  std::memcpy(watched_text.data(), secret.data(), secret.size());
  hits.store(0);
  // Stored last, so that no delete starts searching before the text and the zeroed tally are in
  // place.
  watched_length.store(secret.size(), std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  watched_length.store(0, std::memory_order_release);
}

std::size_t FreedMemoryWatch::blocks_with_secret() const {
  return hits.load();
}

}  // namespace qerno::desktop_testing
