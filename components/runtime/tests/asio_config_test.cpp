// Every part of the program must build Asio with the same thread primitives.
// Where they differed (mingw-w64: a unit that included <memory> before Asio
// saw POSIX threads, one that included Asio first saw Windows threads), an
// io_context's timer thread was started as one kind and joined as the other:
// the join returned at once, and the thread went on writing into the freed
// io_context, corrupting the heap at random.
#include <gtest/gtest.h>

#include "asio_config/primitives.h"

namespace qerno::runtime::asio_config {
namespace {

TEST(AsioConfigTest, IncludeOrderDoesNotChangeTheThreadPrimitives) {
  const Primitives asio_first = seen_with_asio_first();
  const Primitives threads_first = seen_with_threads_first();
  EXPECT_EQ(asio_first.thread, threads_first.thread);
  EXPECT_EQ(asio_first.mutex, threads_first.mutex);
  EXPECT_EQ(asio_first.event, threads_first.event);
  EXPECT_EQ(asio_first.thread_local_slot, threads_first.thread_local_slot);
  EXPECT_EQ(asio_first.static_mutex, threads_first.static_mutex);
}

}  // namespace
}  // namespace qerno::runtime::asio_config
