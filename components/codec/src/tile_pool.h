// Machinery of the frame encoder: per-thread tile scratch, and the helper
// threads that share out the compression of a frame's tiles.
#pragma once

#include <lz4.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qerno/codec/tile_grid.h"

namespace qerno::codec::detail {

// Room LZ4 may need for one tile's block.
inline constexpr std::size_t kMaxBlockBytes = LZ4_COMPRESSBOUND(kMaxTileBytes);

// One thread's room for a tile's rows and for its compressed block.
struct TileScratch {
  std::array<std::uint8_t, kMaxTileBytes> rows;
  std::array<std::uint8_t, kMaxBlockBytes> block;
};

// Helper threads of one encoder. They are started once and then sleep
// between frames: starting threads for every frame costs more than it
// saves, since a thread that has just started runs slowly for a while.
// Not thread-safe: one caller at a time, as for the encoder that owns it.
class TilePool {
 public:
  using Job = std::function<void(TileScratch&)>;

  // Starts up to `helpers` threads; fewer if the system has no more to give.
  explicit TilePool(unsigned helpers);
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;
  ~TilePool();

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `job` on the calling thread with `own`, and at the same time on
  // every helper that wakes before the caller's run is over; returns once
  // no helper is still inside it. So `job` must share its work out itself
  // and leave nothing to any one runner. A job that throws on a helper
  // just ends there; one that throws on the caller is rethrown, after the
  // helpers are out.
  void run(const Job& job, TileScratch& own);

 private:
  void serve(TileScratch& scratch);
  void close();

  std::mutex mutex_;
  std::condition_variable wake_;  // a new job, or stopping
  std::condition_variable idle_;  // the last helper left the job
  const Job* job_ = nullptr;      // open job; none once the caller is done with it
  std::uint64_t generation_ = 0;  // counts the jobs, so a helper runs each once
  unsigned active_ = 0;           // helpers inside job_
  bool stopping_ = false;
  std::vector<std::unique_ptr<TileScratch>> scratch_;
  std::vector<std::thread> threads_;
};

}  // namespace qerno::codec::detail
