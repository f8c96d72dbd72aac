#include "qerno/runtime/blocking_pool.h"

#include <boost/asio/post.hpp>

namespace qerno::runtime {

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<boost::asio::thread_pool>(threads < 1 ? 1 : threads)) {}

BlockingPool::~BlockingPool() {
  stop();
}

bool BlockingPool::post(std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  if (!pool_) {
    return false;
  }
  boost::asio::post(*pool_, std::move(work));
  return true;
}

void BlockingPool::stop() {
  std::unique_ptr<boost::asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = std::move(pool_);
  }
  if (pool) {
    pool->stop();
    pool->join();
    // Destroying the pool drops the jobs it never ran; each completes its
    // waiter as cancelled.
    pool.reset();
  }
}

}  // namespace qerno::runtime
