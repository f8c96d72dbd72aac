// The X11 capture layer against a private Xvfb with two monitors: the
// primary "RIGHT" (1120 x 1080) right of "LEFT" (800 x 600) at the root's
// left edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qerno/capture/screen_capture.h"
#include "qerno/capture/x11/capture_service.h"
#include "qerno/capture_testing/xvfb.h"

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/Xlib.h>

namespace qerno::capture {
namespace {

constexpr int kCell = 10;

// The colour of the root's cell at (cx, cy): each channel different, so a
// swapped channel or a shifted cell shows.
std::uint32_t cell_colour(int cx, int cy) {
  const auto r = static_cast<std::uint32_t>((cx * 5 + 1) & 0xff);
  const auto g = static_cast<std::uint32_t>((cy * 7 + 2) & 0xff);
  const auto b = static_cast<std::uint32_t>((cx * 3 + cy * 11 + 3) & 0xff);
  return (r << 16) | (g << 8) | b;
}

// The sizes of the shared-memory segments that this process created and
// that still exist (a segment marked for removal stays listed while it is
// attached).
std::vector<std::size_t> own_segments() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  std::vector<std::size_t> sizes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string key;
    std::string id;
    std::string permissions;
    std::size_t size = 0;
    pid_t creator = 0;
    if (fields >> key >> id >> permissions >> size >> creator && creator == getpid()) {
      sizes.push_back(size);
    }
  }
  return sizes;
}

class X11CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << server_.error();
    ASSERT_TRUE(capture_testing::make_two_monitors(server_));
  }

  ScreenCapture open(bool shared_memory = true) {
    auto service = x11::open_capture_service({server_.display(), shared_memory});
    EXPECT_TRUE(service.has_value()) << service.error();
    auto source = ScreenCapture::create(std::move(*service));
    EXPECT_TRUE(source.has_value());
    return std::move(*source);
  }

  // Paints every 10 x 10 cell of the root window in its own colour, as a
  // client of its own.
  void paint_root() {
    Display* display = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    for (int cy = 0; cy * kCell < height; ++cy) {
      for (int cx = 0; cx * kCell < width; ++cx) {
        XSetForeground(display, gc, cell_colour(cx, cy));
        XFillRectangle(display, root, gc, cx * kCell, cy * kCell, kCell, kCell);
      }
    }
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
  }

  unsigned long atom(const char* name) {
    Display* display = XOpenDisplay(server_.display().c_str());
    const Atom a = XInternAtom(display, name, True);
    XCloseDisplay(display);
    return a;
  }

  // Every pixel of `image` against the painted cells, the image's 0,0
  // lying at the root's (root_x, root_y).
  static void expect_cells(const CapturedImage& image, int root_x, int root_y) {
    int wrong = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint32_t c = cell_colour((root_x + static_cast<int>(x)) / kCell,
                                            (root_y + static_cast<int>(y)) / kCell);
        const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
        if (p[0] != (c >> 16) || p[1] != ((c >> 8) & 0xff) || p[2] != (c & 0xff) || p[3] != 255) {
          if (++wrong <= 3) {
            ADD_FAILURE() << "pixel " << x << "," << y << " is " << int{p[0]} << "," << int{p[1]}
                          << "," << int{p[2]} << "," << int{p[3]} << ", painted " << std::hex << c;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  capture_testing::Xvfb server_;
};

TEST_F(X11CaptureTest, ListsThePrimaryFirstWithPositionsRelativeToIt) {
  auto source = open();
  const auto monitors = source.monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().message();
  // Xvfb's outputs report no EDID, so the names fall back to the monitor's
  // identifier: the atom that names it.
  const std::vector<proto::MonitorInfo> expected = {
      {unknown_monitor_name(static_cast<std::uint32_t>(atom("RIGHT"))), 1120, 1080, true},
      {unknown_monitor_name(static_cast<std::uint32_t>(atom("LEFT"))), 800, 600, false},
  };
  EXPECT_EQ(*monitors, expected);
  EXPECT_EQ(source.bounds(0), (MonitorBounds{0, 0, 1120, 1080}));
  EXPECT_EQ(source.bounds(1), (MonitorBounds{-800, 0, 800, 600}));
  EXPECT_EQ(source.bounds(2), std::unexpected(CaptureError::no_monitor(2)));
}

TEST_F(X11CaptureTest, CapturedPixelsAreWhatAClientDrew) {
  paint_root();
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "MIT-SHM" : "XGetImage");
    auto source = open(shared_memory);
    ASSERT_TRUE(source.monitors().has_value());
    const auto right = source.capture(0);
    ASSERT_TRUE(right.has_value()) << right.error().message();
    ASSERT_EQ(right->width, 1120U);
    ASSERT_EQ(right->height, 1080U);
    ASSERT_EQ(right->pixels.size(), 1120U * 1080U * 4U);
    expect_cells(*right, 800, 0);
    const auto left = source.capture(1);
    ASSERT_TRUE(left.has_value()) << left.error().message();
    ASSERT_EQ(left->width, 800U);
    ASSERT_EQ(left->height, 600U);
    expect_cells(*left, 0, 0);
  }
}

TEST_F(X11CaptureTest, OneImageReusedAcrossMonitorsOfOtherSizesHoldsEachPicture) {
  paint_root();
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "MIT-SHM" : "XGetImage");
    auto source = open(shared_memory);
    ASSERT_TRUE(source.monitors().has_value());
    // Larger, then smaller, then larger again than what the image holds.
    CapturedImage image{2000, 1200, std::vector<std::uint8_t>(std::size_t{2000} * 1200 * 4, 0xee)};
    for (const std::uint64_t index : {0, 1, 0}) {
      ASSERT_TRUE(source.capture_into(index, image).has_value());
      if (index == 0) {
        ASSERT_EQ(image.width, 1120U);
        ASSERT_EQ(image.height, 1080U);
        expect_cells(image, 800, 0);
      } else {
        ASSERT_EQ(image.width, 800U);
        ASSERT_EQ(image.height, 600U);
        expect_cells(image, 0, 0);
      }
      ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
    }
  }
}

TEST_F(X11CaptureTest, AMonitorThatGoesFailsItsIndex) {
  auto source = open();
  ASSERT_TRUE(source.monitors().has_value());
  ASSERT_TRUE(server_.run({"xrandr", "--delmonitor", "LEFT"}));
  EXPECT_EQ(source.capture(1).error(), CaptureError::no_monitor(1));
  const auto monitors = source.monitors();
  ASSERT_TRUE(monitors.has_value());
  EXPECT_EQ(monitors->size(), 1U);
}

TEST_F(X11CaptureTest, ACaptureAfterTheDisplayWentAwayIsAnError) {
  auto source = open();
  ASSERT_TRUE(source.capture(0).has_value());
  server_.stop();
  const auto image = source.capture(0);
  ASSERT_FALSE(image.has_value());
  EXPECT_TRUE(image.error().is<CaptureError::Failed>()) << image.error().message();
  EXPECT_FALSE(source.monitors().has_value());
}

TEST_F(X11CaptureTest, AFailedRequestIsAnErrorValue) {
  // A monitor reaching past the root's edge: the server refuses to read it.
  ASSERT_TRUE(server_.run({"xrandr", "--setmonitor", "PAST", "400/100x400/100+1800+900", "none"}));
  for (const bool shared_memory : {true, false}) {
    auto source = open(shared_memory);
    const auto monitors = source.monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 3U);
    const auto image = source.capture(2);
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().message().starts_with("screen capture failed: BadMatch"))
        << image.error().message();
    // The connection stays usable.
    EXPECT_TRUE(source.capture(0).has_value());
  }
}

TEST_F(X11CaptureTest, ARefusedSharedMemoryCaptureDoesNotGiveUpSharedMemory) {
  ASSERT_TRUE(server_.run({"xrandr", "--setmonitor", "PAST", "400/100x400/100+1800+900", "none"}));
  {
    auto source = open();
    ASSERT_TRUE(source.monitors().has_value());
    ASSERT_FALSE(source.capture(2).has_value());
    ASSERT_TRUE(source.capture(0).has_value());
    // The primary's frame came through a shared segment of its own size.
    const auto sizes = own_segments();
    EXPECT_EQ(std::ranges::count(sizes, std::size_t{1120} * 1080 * 4), 1)
        << testing::PrintToString(sizes);
  }
  // No segment outlives the source.
  EXPECT_EQ(own_segments(), std::vector<std::size_t>{});
}

TEST_F(X11CaptureTest, TheDefaultSourceUsesTheDisplayVariable) {
  ASSERT_EQ(setenv("DISPLAY", server_.display().c_str(), 1), 0);
  auto source = ScreenCapture::create();
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(source->bounds(1), (MonitorBounds{-800, 0, 800, 600}));
  ASSERT_EQ(unsetenv("DISPLAY"), 0);
  EXPECT_EQ(ScreenCapture::create().error().message(),
            "screen capture failed: cannot open X display \"\"");
}

TEST(X11CaptureOpen, ADisplayThatIsNotThereIsAnError) {
  const auto service = x11::open_capture_service({":999999", true});
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error(), "cannot open X display \":999999\"");
}

}  // namespace
}  // namespace qerno::capture
