// The helpers other tests lean on must report a fault rather than hide it: a
// task that throws fails the run, a task that never returns is not taken for
// one that did, and a folder or a log capture leaves nothing behind.
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "qerno/runtime/log.h"
#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::runtime_testing {
namespace {

namespace asio = boost::asio;

// The co_return is never reached, but it makes this a coroutine: the exception is thrown when the
// task runs, not when throws() is called.
asio::awaitable<int> throws() {
  throw std::runtime_error("task failed");
  co_return 0;
}

// Waits on a timer that is never due within a test.
asio::awaitable<void> waits_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Run, WhatATaskThrowsEscapesFromTheRun) {
  asio::io_context ctx;
  start(ctx, throws());
  // The exception comes out of whichever call runs the context: settle() for a task started
  // beforehand, run() for one passed to it.
  EXPECT_THROW(settle(ctx), std::runtime_error);
  EXPECT_THROW(run(ctx, throws()), std::runtime_error);
}

TEST(Run, ATaskThatHasNotReturnedHasNoValue) {
  asio::io_context ctx;
  // The lambda captures nothing, so its coroutine does not depend on the closure, a temporary gone
  // after this statement.
  auto waiting = start(ctx, []() -> asio::awaitable<int> {
    co_await waits_forever();
    co_return 1;
  }());
  settle(ctx);
  EXPECT_FALSE(waiting.done());
  // Asking too early is an error of its own, so a test cannot mistake an unfinished task for one
  // that returned a value.
  EXPECT_THROW(waiting.value(), std::logic_error);
  // A limit of 0 makes the run give up at once instead of waiting out the hour.
  EXPECT_THROW(run_until_done(ctx, waits_forever(), std::chrono::milliseconds(0)),
               std::runtime_error);
}

TEST(Run, RunUntilStopsWhenTheConditionHoldsOrAtTheLimit) {
  asio::io_context ctx;
  bool posted = false;
  // The handler is only queued here, so the condition is false at first and holds only once
  // run_until() has run the context.
  asio::post(ctx, [&] { posted = true; });
  EXPECT_TRUE(run_until(ctx, [&] { return posted; }));
  // The condition is looked at once, then the deadline, already reached, ends the loop before any
  // slice is run.
  EXPECT_FALSE(run_until(
      ctx, [] { return false; }, std::chrono::milliseconds(0)));
}

TEST(Loopback, WhatOneEndWritesTheOtherReads) {
  asio::io_context ctx;
  auto [connected, accepted] = tcp_pair(ctx);
  const std::vector<char> sent{'q', 'r'};
  // Both calls block, yet one thread is enough: two bytes fit in the socket's send buffer, so the
  // write returns before anyone reads.
  asio::write(connected, asio::buffer(sent));
  std::vector<char> got(sent.size());
  asio::read(accepted, asio::buffer(got));
  EXPECT_EQ(got, sent);
}

TEST(TestFolder, EmptyPrivateAndGoneAfterwards) {
  // Declared outside the block, as the path must still be known once the folder object is gone.
  std::filesystem::path kept;
  {
    const TestFolder folder("qerno-helper");
    kept = folder.path();
    EXPECT_TRUE(folder.names().empty());
    // write() creates the parent "b" on the way. names() looks one level deep, so it lists "b" but
    // not "inner".
    folder.write("b/inner", "2");
    folder.write("a", "1");
    EXPECT_EQ(folder.read("a"), "1");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"a", "b"}));
    // Same prefix while the first folder still exists, so only the random number can tell the two
    // apart.
    const TestFolder other("qerno-helper");
    EXPECT_NE(other.path(), folder.path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(LogCapture, KeepsWhatPassesTheFilterUntilItGoes) {
  {
    const LogCapture capture("warn");
    runtime::logger("helper")->info("not kept");
    runtime::logger("helper")->warn("kept");
    EXPECT_NE(capture.text().find("kept"), std::string::npos);
    // "kept" is also part of "not kept", so the check above would pass on the info line alone;
    // this one shows that the line was filtered out.
    EXPECT_EQ(capture.text().find("not kept"), std::string::npos);
    EXPECT_EQ(capture.text().find('\r'), std::string::npos) << "lines end in \"\\n\" alone";
  }
  // The capture's destructor has set logging up with "off", and the logger now has that level.
  EXPECT_EQ(runtime::logger("helper")->level(), spdlog::level::off);
}

}  // namespace
}  // namespace qerno::runtime_testing
