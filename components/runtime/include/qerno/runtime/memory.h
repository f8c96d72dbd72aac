// How the process's allocator serves large blocks.
//
// The programs allocate images of megabytes (a 1080p picture is 8 MiB) for
// each session and free them when it ends. glibc raises its threshold for
// giving a block a mapping of its own each time such a block is freed, so
// later images come from its arenas instead, and the room they leave behind
// stays with the process: hundreds of MiB after a few dozen sessions, even
// though nothing is kept alive. A fixed threshold keeps every large block in
// a mapping of its own, which goes back to the system the moment it is freed.
//
// The arenas themselves keep room too: glibc gives each thread that
// allocates one of its own, up to eight per core, and a keyframe's tiles
// (megabytes of small blocks, on whichever thread received them) leave
// their arena grown for good, pinned by a few small blocks that outlive
// them. With a few dozen threads that is over a hundred MiB; two arenas
// bound it. Threads that allocate at the same moment may wait for each
// other's arena; the frame path allocates tens of blocks a frame, not more.
//
// Within those two arenas the room stays all the same: glibc gives back
// only the free room at an arena's top, and the room of a keyframe's tiles
// lies below blocks that outlive them, so each arena that ever held one
// keeps a keyframe's worth (8 MiB at 1080p) resident for good.
// release_free_memory hands back the pages of every free block; it is
// called when a connection is over, when nothing needs that room until the
// next one makes it again.
//
//   int main() { qerno::runtime::limit_retained_memory(); ... }
//   ... the connection has let go of everything: release_free_memory();
#pragma once

#include <cstddef>

namespace qerno::runtime {

// Large enough that the many small blocks of a frame (tiles, messages of a
// small change) stay in the arenas, where they are cheap to reuse; small
// enough that an image of any usual screen size is above it.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;

// Threads share this many arenas.
inline constexpr int kMaxArenas = 2;

// Gives every block of at least `bytes` a mapping of its own from now on,
// and has threads share kMaxArenas arenas. Call it once, early in main,
// before any thread starts. False where the allocator has no such setting
// (the sanitizers bring their own allocator).
bool limit_retained_memory(std::size_t bytes = kOwnMappingBytes);

// Gives the system back the whole pages of every block the allocator holds
// free, wherever they lie in its arenas; their addresses stay the
// allocator's, and a later block there gets zeroed pages. Walks every free
// block under the arenas' locks: for an end of something, not for every
// frame. False where the allocator has no such step (the sanitizers', or
// not glibc's) or nothing could be given back.
bool release_free_memory();

}  // namespace qerno::runtime
