#include "qerno/runtime/memory.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if !defined(__GLIBC__)
#define QERNO_NO_GLIBC_ALLOCATOR 1
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QERNO_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QERNO_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace qerno::runtime {

bool limit_retained_memory(std::size_t bytes) {
#if defined(QERNO_SANITIZER_ALLOCATOR) || defined(QERNO_NO_GLIBC_ALLOCATOR)
  (void)bytes;
  return false;  // glibc's setting would change nothing: it serves no block here
#else
  if (bytes > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // Setting the threshold by hand also turns off glibc's raising of it.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1 &&
         mallopt(M_ARENA_MAX, kMaxArenas) == 1;
#endif
}

bool release_free_memory() {
#if defined(QERNO_SANITIZER_ALLOCATOR) || defined(QERNO_NO_GLIBC_ALLOCATOR)
  return false;
#else
  return malloc_trim(0) == 1;
#endif
}

}  // namespace qerno::runtime
