/*
 * Finds the allocator functions that the test program's own operators hide, and calls them. Each
 * next_ function looks up its mangled symbol through replaced() on the first call and keeps the
 * pointer in a static, so later calls go straight to it.
 */
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "heap_hooks.h"

namespace qerno::desktop_testing::heap {
namespace {

// The definition a replacement replaced: the sanitizer's or the C++ library's.
template <class Function>
Function replaced(const char* symbol) {
  // RTLD_NEXT searches only the objects loaded after this one. The default search could find the
  // test program's own operator, which would then call itself without end.
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::abort();
  }
  Function function = nullptr;
  // dlsym returns an object pointer; copying its bytes avoids a cast to a function pointer.
  std::memcpy(&function, &found, sizeof function);
  return function;
}

using New = void* (*)(std::size_t);
using UnsizedDelete = void (*)(void*) noexcept;
using SizedDelete = void (*)(void*, std::size_t) noexcept;

}  // namespace

std::size_t usable_size(void* block) {
  return malloc_usable_size(block);
}

void* next_new(std::size_t size) {
  static const auto next = replaced<New>("_Znwm");
  return next(size);
}

void* next_new_array(std::size_t size) {
  static const auto next = replaced<New>("_Znam");
  return next(size);
}

void next_delete(void* block) noexcept {
  static const auto next = replaced<UnsizedDelete>("_ZdlPv");
  next(block);
}

void next_delete_sized(void* block, std::size_t size) noexcept {
  static const auto next = replaced<SizedDelete>("_ZdlPvm");
  next(block, size);
}

void next_delete_array(void* block) noexcept {
  static const auto next = replaced<UnsizedDelete>("_ZdaPv");
  next(block);
}

void next_delete_array_sized(void* block, std::size_t size) noexcept {
  static const auto next = replaced<SizedDelete>("_ZdaPvm");
  next(block, size);
}

}  // namespace qerno::desktop_testing::heap
