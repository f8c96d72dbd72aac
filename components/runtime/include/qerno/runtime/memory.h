// How the process's allocator serves large blocks.
//
// The programs allocate images of megabytes (a 1080p picture is 8 MiB) for
// each session and free them when it ends. glibc raises its threshold for
// giving a block a mapping of its own each time such a block is freed, so
// later images come from its arenas instead (one for each thread that
// allocates, up to eight per core), and the room they leave behind stays
// with the process: hundreds of MiB after a few dozen sessions, even though
// nothing is kept alive. A fixed threshold keeps every large block in a
// mapping of its own, which goes back to the system the moment it is freed.
//
//   int main() { qerno::runtime::map_large_blocks_apart(); ... }
#pragma once

#include <cstddef>

namespace qerno::runtime {

// Large enough that the many small blocks of a frame (tiles, messages of a
// small change) stay in the arenas, where they are cheap to reuse; small
// enough that an image of any usual screen size is above it.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;

// Gives every block of at least `bytes` a mapping of its own from now on.
// Call it once, early in main. False where the allocator has no such
// setting (the sanitizers bring their own allocator).
bool map_large_blocks_apart(std::size_t bytes = kOwnMappingBytes);

}  // namespace qerno::runtime
