#include "tile_pool.h"

#include <new>
#include <system_error>

namespace qerno::codec::detail {

TilePool::TilePool(unsigned helpers) {
  try {
    scratch_.reserve(helpers);
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
      auto scratch = std::make_unique<TileScratch>();
      threads_.emplace_back([this, own = scratch.get()] { serve(*own); });
      scratch_.push_back(std::move(scratch));  // cannot throw: room reserved above
    }
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started will do.
  } catch (const std::bad_alloc&) {
  }
}

TilePool::~TilePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void TilePool::run(const Job& job, TileScratch& own) {
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  // The job lives on the caller's stack: no helper may still be in it when
  // this returns, however the caller's own run ends.
  struct CloseOnExit {
    TilePool& pool;
    ~CloseOnExit() { pool.close(); }
  } close_on_exit{*this};
  job(own);
}

void TilePool::close() {
  std::unique_lock lock(mutex_);
  job_ = nullptr;
  idle_.wait(lock, [this] { return active_ == 0; });
}

void TilePool::serve(TileScratch& scratch) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) {
      return;
    }
    seen = generation_;
    if (job_ == nullptr) {
      continue;  // woke after the caller had finished the work alone
    }
    const Job* job = job_;
    ++active_;
    lock.unlock();
    try {
      (*job)(scratch);
    } catch (...) {
      // Out of memory on this thread: what it held is left for the caller.
    }
    lock.lock();
    if (--active_ == 0) {
      idle_.notify_all();
    }
  }
}

}  // namespace qerno::codec::detail
