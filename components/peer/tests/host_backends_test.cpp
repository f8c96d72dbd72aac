/*
 * Checks that a factory from make_host_backends() makes a new screen source and a new injector on
 * each call, and what it reports and destroys when one of the makers fails. The makers here are
 * fakes that count into a Calls object on the test's stack. The screen comes first: if it fails,
 * the injector is not tried, and if the injector fails, the finished screen is destroyed.
 */
#include "qerno/peer/host_backends.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qerno::peer {
namespace {

// Counts itself in and out through a reference, so the counter must outlive each source made.
class CountedScreen final : public capture::CaptureSource {
 public:
  explicit CountedScreen(int& alive) : alive_(alive) { ++alive_; }
  ~CountedScreen() override { --alive_; }
  std::expected<std::vector<proto::MonitorInfo>, capture::CaptureError> monitors() override {
    return std::vector<proto::MonitorInfo>{};
  }
  std::expected<capture::MonitorBounds, capture::CaptureError> bounds(std::uint64_t i) override {
    return std::unexpected(capture::CaptureError::no_monitor(i));
  }
  std::expected<capture::CapturedImage, capture::CaptureError> capture(std::uint64_t i) override {
    return std::unexpected(capture::CaptureError::no_monitor(i));
  }

 private:
  int& alive_;
};

class NullSink final : public input::InputSink {
 public:
  std::expected<void, input::InputError> apply(const proto::InputEvent&,
                                               const capture::MonitorBounds&) override {
    return {};
  }
};

// The first count falls again when a source is destroyed; the second only grows.
struct Calls {
  int screens_alive = 0;
  int injectors_made = 0;
};

ScreenMaker working_screen(Calls& calls) {
  return
      [&calls]() -> std::expected<std::unique_ptr<capture::CaptureSource>, capture::CaptureError> {
        return std::make_unique<CountedScreen>(calls.screens_alive);
      };
}

InjectorMaker working_injector(Calls& calls) {
  return [&calls]() -> std::expected<std::unique_ptr<input::InputSink>, input::InputError> {
    ++calls.injectors_made;
    return std::make_unique<NullSink>();
  };
}

TEST(HostBackendsTest, EachCallMakesANewPair) {
  // Declared before the factory and the pairs, and so destroyed after them, when the last source
  // has counted itself out.
  Calls calls;
  auto factory = make_host_backends(working_screen(calls), working_injector(calls));
  auto first = factory();
  auto second = factory();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Both pairs are still held here, so different addresses mean different objects.
  EXPECT_NE(first->capture.get(), second->capture.get());
  EXPECT_NE(first->input, nullptr);
  EXPECT_EQ(calls.screens_alive, 2);
  EXPECT_EQ(calls.injectors_made, 2);
}

TEST(HostBackendsTest, ScreenFailureIsCarriedUnchangedAndNoInjectorIsMade) {
  Calls calls;
  ScreenMaker failing =
      []() -> std::expected<std::unique_ptr<capture::CaptureSource>, capture::CaptureError> {
    return std::unexpected(capture::CaptureError::failed("cannot open display"));
  };
  auto made = make_host_backends(failing, working_injector(calls))();
  ASSERT_FALSE(made.has_value());
  // The whole error is compared and then its text, which shows that the prefix is added only when
  // the message is made.
  EXPECT_EQ(made.error(), PeerError::capture(capture::CaptureError::failed("cannot open display")));
  EXPECT_EQ(made.error().message(), "screen capture failed: cannot open display");
  EXPECT_EQ(calls.injectors_made, 0);
}

TEST(HostBackendsTest, InjectorFailureDropsTheScreenAndNestsItsText) {
  Calls calls;
  InjectorMaker failing =
      []() -> std::expected<std::unique_ptr<input::InputSink>, input::InputError> {
    return std::unexpected(input::InputError::failed("XTest is missing"));
  };
  auto made = make_host_backends(working_screen(calls), failing)();
  ASSERT_FALSE(made.has_value());
  // An injector's failure is reported under the same kind as a screen's. Its own text is nested
  // inside, hence the two prefixes in the message.
  EXPECT_TRUE(made.error().is<PeerError::Capture>());
  EXPECT_EQ(made.error().message(),
            "screen capture failed: input injection failed: XTest is missing");
  EXPECT_EQ(calls.screens_alive, 0) << "the screen source is dropped";
}

}  // namespace
}  // namespace qerno::peer
