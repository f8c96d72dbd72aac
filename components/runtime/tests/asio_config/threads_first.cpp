// The standard thread, memory and time headers come first, as in most of the
// program's own sources.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "seen_here.h"

namespace qerno::runtime::asio_config {

Primitives seen_with_threads_first() {
  return seen_here();
}

}  // namespace qerno::runtime::asio_config
