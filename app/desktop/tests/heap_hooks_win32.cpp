#include <malloc.h>

#include <cstdlib>
#include <new>

#include "heap_hooks.h"

namespace qerno::desktop_testing::heap {
namespace {

// What the C++ library's operator new does: malloc, asking the new-handler
// for room until it gives up.
void* allocate(std::size_t size) {
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    if (void* block = std::malloc(size)) {
      return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

std::size_t usable_size(void* block) {
  return _msize(block);
}

void* next_new(std::size_t size) {
  return allocate(size);
}

void* next_new_array(std::size_t size) {
  return allocate(size);
}

void next_delete(void* block) noexcept {
  std::free(block);
}

void next_delete_sized(void* block, std::size_t) noexcept {
  std::free(block);
}

void next_delete_array(void* block) noexcept {
  std::free(block);
}

void next_delete_array_sized(void* block, std::size_t) noexcept {
  std::free(block);
}

}  // namespace qerno::desktop_testing::heap
