// The allocator under the global operator new and delete, for the test files
// that replace those operators (heap_counter.cpp, freed_memory_watch.cpp):
// each replacement does its counting or looking and then calls what it
// replaced. POSIX (heap_hooks_posix.cpp): the next definition, the
// sanitizer's or the C++ library's, found with dlsym. Windows
// (heap_hooks_win32.cpp): the C library's malloc and free, which the C++
// library's own operators use in a static program.
#pragma once

#include <cstddef>

namespace qerno::desktop_testing::heap {

// The usable size of a block that operator new gave.
std::size_t usable_size(void* block);

void* next_new(std::size_t size);
void* next_new_array(std::size_t size);
void next_delete(void* block) noexcept;
void next_delete_sized(void* block, std::size_t size) noexcept;
void next_delete_array(void* block) noexcept;
void next_delete_array_sized(void* block, std::size_t size) noexcept;

}  // namespace qerno::desktop_testing::heap
