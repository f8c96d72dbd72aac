/*
 * Checks ScreenCapture against a scripted monitor system, with no real display. A test fills
 * system_->monitors, builds the source with make(), then changes the same shared system to imitate
 * monitors that move, vanish or fail. The central rule is that an index stands for the monitor id
 * given by the last listing, not for a place in the enumeration. The last part checks the
 * capture_into() that CaptureSource supplies to sources without their own.
 */
#include "qerno/capture/screen_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qerno::capture {
namespace {

// One monitor of the fake system; every operation can be made to fail.
struct FakeMonitor {
  std::uint32_t id = 0;
  std::optional<bool> primary = false;  // none: the query fails
  // Two levels: an empty outer value makes the query fail, an empty inner one means it succeeded
  // and found no name. The default is the second, which is why unnamed monitors appear as "Unknown
  // Monitor" and their id.
  std::optional<std::optional<std::string>> friendly = std::optional<std::string>();
  std::optional<std::string> device = "DEVICE";
  std::optional<MonitorBounds> place = MonitorBounds{0, 0, 640, 480};
  std::optional<std::uint8_t> shade = 0x40;  // none: capture fails
};

struct FakeSystem {
  std::vector<FakeMonitor> monitors;  // in enumeration order
  bool listing_fails = false;
  // Counts failed listings as well, so a test can tell whether the service was asked at all.
  int listings = 0;
};

// Handles are positions in the listing of the moment.
class FakeService final : public CaptureService {
 public:
  // The system is shared because the service moves into the ScreenCapture, while the test goes on
  // changing the monitors from outside.
  explicit FakeService(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}

  Result<std::vector<Monitor>> list_monitors() override {
    ++system_->listings;
    if (system_->listing_fails) {
      return std::unexpected("enumeration failed");
    }
    // A snapshot: the handle queries below answer from it, so a change to the system shows only
    // after another listing. A failed listing returns earlier and leaves the old snapshot and its
    // handles in place.
    listed_ = system_->monitors;
    std::vector<Monitor> handles;
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      handles.push_back(i);
    }
    return handles;
  }
  // at() throws for a handle beyond the current listing, so a bad handle ends the test loudly
  // instead of reading past the vector.
  std::uint32_t identifier(Monitor m) override { return listed_.at(m).id; }
  Result<bool> is_primary(Monitor m) override {
    if (!listed_.at(m).primary) {
      return std::unexpected("no monitor information");
    }
    return *listed_.at(m).primary;
  }
  Result<std::optional<std::string>> friendly_name(Monitor m) override {
    if (!listed_.at(m).friendly) {
      return std::unexpected("display configuration failed");
    }
    return *listed_.at(m).friendly;
  }
  Result<std::string> device_name(Monitor m) override {
    if (!listed_.at(m).device) {
      return std::unexpected("no device");
    }
    return *listed_.at(m).device;
  }
  Result<MonitorBounds> position_and_size(Monitor m) override {
    if (!listed_.at(m).place) {
      return std::unexpected("display settings failed");
    }
    return *listed_.at(m).place;
  }
  Result<PlatformImage> capture(Monitor m) override {
    const FakeMonitor& monitor = listed_.at(m);
    // Without a place there is no size to fill, so that also reads as a failed capture.
    if (!monitor.shade || !monitor.place) {
      return std::unexpected("blit failed");
    }
    // Blue, green, red, padding 0: the padding must not leak as alpha.
    const auto [x, y, width, height] = *monitor.place;
    pixels_.assign(std::size_t{width} * height * 4, 0);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
      pixels_[i] = *monitor.shade;
      pixels_[i + 1] = static_cast<std::uint8_t>(monitor.id);
      // The pixel's running number, which wraps after 255; tests that compare it exactly use tiny
      // monitors.
      pixels_[i + 2] = static_cast<std::uint8_t>(i / 4);
    }
    // The buffer is a member, so it outlives this call; the next capture overwrites it.
    return PlatformImage{width, height, std::size_t{width} * 4, PixelLayout{}, pixels_};
  }

 private:
  std::shared_ptr<FakeSystem> system_;
  std::vector<FakeMonitor> listed_;
  std::vector<std::uint8_t> pixels_;
};

class ScreenCaptureTest : public testing::Test {
 protected:
  // Creating the source already takes a listing, so system_->monitors must be filled first and
  // indices work without a call to monitors(). EXPECT is used because the ASSERT macros need a
  // function that returns void.
  ScreenCapture make() {
    auto source = ScreenCapture::create(std::make_unique<FakeService>(system_));
    EXPECT_TRUE(source.has_value());
    return std::move(*source);
  }

  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
};

std::vector<std::string> names(const std::vector<proto::MonitorInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& info : infos) {
    out.push_back(info.name);
  }
  return out;
}

TEST_F(ScreenCaptureTest, PrimaryComesFirstAndOthersKeepTheSystemOrder) {
  system_->monitors = {
      {.id = 1, .friendly = std::optional<std::string>("A")},
      {.id = 2, .primary = std::nullopt, .friendly = std::optional<std::string>("B")},
      {.id = 3, .primary = true, .friendly = std::optional<std::string>("C")},
      {.id = 4, .friendly = std::optional<std::string>("D")},
  };
  auto source = make();
  const auto listed = source.monitors();
  ASSERT_TRUE(listed.has_value());
  // Only C moves to the front; A, B and D keep their order, although the primary query for B
  // fails.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_TRUE((*listed)[0].primary);
  // A failed primary query reads as not primary.
  EXPECT_FALSE((*listed)[2].primary);
}

TEST_F(ScreenCaptureTest, NamesFallBackInOrder) {
  struct Case {
    std::optional<std::optional<std::string>> friendly;
    std::optional<std::string> device;
    std::string expected;
  };
  // The device name steps in only when the friendly-name query fails. A query that succeeds with
  // no name or an empty one gives the id instead, even though "DP-1" is there. The id lies above
  // 2147483647, so printing it as a signed 32-bit number would show.
  const std::vector<Case> cases = {
      {std::optional<std::string>("DELL U2415"), "DP-1", "DELL U2415"},
      {std::optional<std::string>(), "DP-1", "Unknown Monitor 4000000007"},
      {std::optional<std::string>(""), "DP-1", "Unknown Monitor 4000000007"},
      {std::nullopt, "DP-1", "DP-1"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    system_->monitors = {{.id = 4000000007U, .friendly = c.friendly, .device = c.device}};
    auto source = make();
    const auto listed = source.monitors();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0].name, c.expected);
  }
}

TEST_F(ScreenCaptureTest, SizesComeFromTheCurrentMode) {
  system_->monitors = {{.id = 9, .primary = true, .place = MonitorBounds{0, 0, 1920, 1080}},
                       {.id = 8, .place = MonitorBounds{-1280, 56, 1280, 1024}}};
  auto source = make();
  const auto listed = source.monitors();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0], (proto::MonitorInfo{"Unknown Monitor 9", 1920, 1080, true}));
  EXPECT_EQ((*listed)[1], (proto::MonitorInfo{"Unknown Monitor 8", 1280, 1024, false}));
  EXPECT_EQ(source.bounds(1), (MonitorBounds{-1280, 56, 1280, 1024}));
}

TEST_F(ScreenCaptureTest, AFailedSizeFailsTheWholeListingButKeepsTheNewIds) {
  system_->monitors = {{.id = 1, .primary = true}, {.id = 2}};
  auto source = make();
  // The order of ids turns from 1, 2 to 2, 1, and monitor 1 then fails on its size. The listing
  // returns an error, yet the new order has already been stored.
  system_->monitors = {{.id = 2, .primary = true}, {.id = 1, .place = std::nullopt}};
  EXPECT_EQ(source.monitors(), std::unexpected(CaptureError::failed("display settings failed")));
  // Index 0 now names monitor 2, from the listing that failed half-way.
  system_->monitors[0].place = MonitorBounds{7, 0, 10, 10};
  EXPECT_EQ(source.bounds(0), (MonitorBounds{7, 0, 10, 10}));
}

TEST_F(ScreenCaptureTest, AFailedListingLeavesTheIdsAsTheyWere) {
  system_->monitors = {{.id = 1, .primary = true, .place = MonitorBounds{0, 0, 5, 5}},
                       {.id = 2, .place = MonitorBounds{5, 0, 6, 6}}};
  auto source = make();
  system_->listing_fails = true;
  EXPECT_EQ(source.monitors(), std::unexpected(CaptureError::failed("enumeration failed")));
  system_->listing_fails = false;
  // Swapping the enumeration shows that index 1 is still tied to id 2. Had the failed listing
  // cleared the ids, or were the index a position, this would give an error or the 5 x 5 monitor.
  system_->monitors = {system_->monitors[1], system_->monitors[0]};
  EXPECT_EQ(source.bounds(1), (MonitorBounds{5, 0, 6, 6}));
}

TEST_F(ScreenCaptureTest, AnIndexNeverNamesAnotherMonitor) {
  system_->monitors = {{.id = 1, .primary = true}, {.id = 2, .place = MonitorBounds{640, 0, 8, 8}}};
  auto source = make();
  ASSERT_TRUE(source.monitors().has_value());

  // Monitor 2 goes; a new one takes its place in the enumeration.
  system_->monitors[1] = {.id = 3};
  EXPECT_EQ(source.bounds(1), std::unexpected(CaptureError::no_monitor(1)));
  EXPECT_EQ(source.capture(1).error(), CaptureError::no_monitor(1));
  // Until the next listing, which gives index 1 to the new monitor.
  ASSERT_TRUE(source.monitors().has_value());
  // These are the default bounds of a FakeMonitor, which the new monitor 3 was left with; monitor
  // 2 stood at 640,0.
  EXPECT_EQ(source.bounds(1), (MonitorBounds{0, 0, 640, 480}));
}

TEST_F(ScreenCaptureTest, MonitorsThatMoveInTheEnumerationKeepTheirIndex) {
  system_->monitors = {{.id = 1, .primary = true, .place = MonitorBounds{0, 0, 4, 4}},
                       {.id = 2, .place = MonitorBounds{4, 0, 4, 4}}};
  auto source = make();
  // Index 0 must now resolve to the second handle and index 1 to the first, since the lookup goes
  // by id.
  system_->monitors = {system_->monitors[1], system_->monitors[0]};
  EXPECT_EQ(source.bounds(0), (MonitorBounds{0, 0, 4, 4}));
  EXPECT_EQ(source.bounds(1), (MonitorBounds{4, 0, 4, 4}));
}

TEST_F(ScreenCaptureTest, IndexPastTheEndFailsWithoutAskingTheService) {
  system_->monitors = {{.id = 1, .primary = true}, {.id = 2}};
  auto source = make();
  // Taken after make(), because creating the source has already counted one listing.
  const int before = system_->listings;
  EXPECT_EQ(source.bounds(2), std::unexpected(CaptureError::no_monitor(2)));
  EXPECT_EQ(source.capture(2).error().message(), "no monitor 2");
  EXPECT_EQ(system_->listings, before);
}

TEST_F(ScreenCaptureTest, NoMonitorsGiveAnEmptyList) {
  // An empty system is no error: creation succeeds, and each index is out of range.
  auto source = make();
  EXPECT_EQ(source.monitors(), std::vector<proto::MonitorInfo>{});
  EXPECT_EQ(source.bounds(0), std::unexpected(CaptureError::no_monitor(0)));
}

TEST_F(ScreenCaptureTest, CreateFailsOnlyWhenTheListingFails) {
  system_->listing_fails = true;
  const auto source = ScreenCapture::create(std::make_unique<FakeService>(system_));
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().message(), "screen capture failed: enumeration failed");
}

TEST_F(ScreenCaptureTest, ServiceFailuresBecomeFailedWithTheirText) {
  system_->monitors = {{.id = 1, .primary = true, .place = MonitorBounds{0, 0, 2, 2}}};
  auto source = make();
  // The faults are added one by one and none is repaired. In the last step the shade and the place
  // are still missing, yet the enumeration's text comes back, which shows that capture() lists
  // before it reads the monitor.
  system_->monitors[0].shade = std::nullopt;
  EXPECT_EQ(source.capture(0).error().message(), "screen capture failed: blit failed");
  system_->monitors[0].place = std::nullopt;
  EXPECT_EQ(source.bounds(0).error().message(), "screen capture failed: display settings failed");
  system_->listing_fails = true;
  EXPECT_EQ(source.capture(0).error().message(), "screen capture failed: enumeration failed");
}

TEST_F(ScreenCaptureTest, CaptureIsPackedRgbaOfTheWholeMonitor) {
  // Both monitors have the default shade, so the green channel, 7 and not 1, is what proves that
  // index 1 reached the right one.
  system_->monitors = {{.id = 1, .primary = true}, {.id = 7, .place = MonitorBounds{0, 0, 3, 2}}};
  auto source = make();
  const auto image = source.capture(1);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 3U);
  EXPECT_EQ(image->height, 2U);
  // Red is the pixel's index, green the monitor id, blue the shade.
  const std::vector<std::uint8_t> expected = {0, 7, 0x40, 255, 1, 7, 0x40, 255, 2, 7, 0x40, 255,
                                              3, 7, 0x40, 255, 4, 7, 0x40, 255, 5, 7, 0x40, 255};
  EXPECT_EQ(image->pixels, expected);
}

TEST_F(ScreenCaptureTest, CaptureIntoAReusedImageGivesTheSamePicture) {
  system_->monitors = {{.id = 1, .primary = true}, {.id = 7, .place = MonitorBounds{0, 0, 3, 2}}};
  auto source = make();
  const auto fresh = source.capture(1);
  ASSERT_TRUE(fresh.has_value());
  // What the caller hands back: another monitor's frame, a larger and a
  // smaller buffer of old pixels.
  const std::vector<CapturedImage> helds = {
      {640, 480, std::vector<std::uint8_t>(std::size_t{640} * 480 * 4, 0xee)},
      {1, 1, {9, 9, 9, 9}},
      {3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0x77)},
  };
  for (const auto& held : helds) {
    CapturedImage image = held;
    ASSERT_TRUE(source.capture_into(1, image).has_value());
    EXPECT_EQ(image.width, fresh->width);
    EXPECT_EQ(image.height, fresh->height);
    EXPECT_EQ(image.pixels, fresh->pixels) << "held " << held.width << " x " << held.height;
  }
}

TEST_F(ScreenCaptureTest, CaptureIntoFailsAsCaptureDoes) {
  system_->monitors = {{.id = 1, .primary = true, .shade = std::nullopt}};
  auto source = make();
  CapturedImage image;
  EXPECT_EQ(source.capture_into(0, image).error().message(), "screen capture failed: blit failed");
  // One monitor is listed, so index 1 is the first one past the end.
  EXPECT_EQ(source.capture_into(1, image).error(), CaptureError::no_monitor(1));
}

// A source that gives fixed images and leaves capture_into to the interface.
class FixedSource final : public CaptureSource {
 public:
  std::expected<std::vector<proto::MonitorInfo>, CaptureError> monitors() override { return {}; }
  std::expected<MonitorBounds, CaptureError> bounds(std::uint64_t) override { return {}; }
  std::expected<CapturedImage, CaptureError> capture(std::uint64_t index) override {
    if (index > 0) {
      return std::unexpected(CaptureError::no_monitor(index));
    }
    return CapturedImage{1, 2, {1, 2, 3, 255, 4, 5, 6, 255}};
  }
};

TEST(CaptureSourceDefault, CaptureIntoReplacesWhatTheImageHeld) {
  FixedSource source;
  // 5 x 5 x 4 = 100 old bytes against a result of 1 x 2 x 4 = 8: the vector has to shrink, not
  // just have its first bytes overwritten.
  CapturedImage image{5, 5, std::vector<std::uint8_t>(100, 0xee)};
  ASSERT_TRUE(source.capture_into(0, image).has_value());
  EXPECT_EQ(image.width, 1U);
  EXPECT_EQ(image.height, 2U);
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // The error from capture() must come through capture_into() unchanged, index included.
  EXPECT_EQ(source.capture_into(3, image).error(), CaptureError::no_monitor(3));
}

}  // namespace
}  // namespace qerno::capture
