// The XTest layer against a private Xvfb with two monitors: the primary
// "RIGHT" (1120 x 1080 at the root's 800,0) and "LEFT" (800 x 600 at the
// root's 0,0), so LEFT's desktop bounds are (-800, 0, 800, 600).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qerno/capture_testing/xvfb.h"
#include "qerno/input/input_injector.h"
#include "qerno/input/x11/injection_service.h"
#include "qerno/proto/utf8.h"

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qerno::input {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

constexpr capture::MonitorBounds kRight{0, 0, 1120, 1080};
constexpr capture::MonitorBounds kLeft{-800, 0, 800, 600};
constexpr auto kEventLimit = std::chrono::seconds(5);

// A second client: a focused window that records what it receives.
class Observer {
 public:
  explicit Observer(const std::string& display_name)
      : display_(XOpenDisplay(display_name.c_str())) {
    // Keymap changes reach only the clients that ask XKB for them.
    int opcode = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (display_ != nullptr &&
        XkbQueryExtension(display_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbMapNotify, XkbKeySymsMask, XkbKeySymsMask);
    }
  }
  ~Observer() { close(); }
  // Before the server goes: Xlib ends a process whose connection breaks.
  void close() {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  Display* display() const { return display_; }

  // Maps a window over the primary monitor and gives it the keyboard focus.
  bool open_window() {
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 900, 100, 200, 200, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    if (!wait_for(MapNotify)) {
      return false;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
  }

  // The keysym (first level) of the next key press, within the limit, as
  // the server maps its keycode now.
  std::optional<KeySym> next_key() {
    XEvent event;
    if (!next_event(KeyPress, event)) {
      return std::nullopt;
    }
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(event.xkey.keycode), 1, &per);
    const KeySym keysym = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return keysym;
  }

  struct Pointer {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
  };
  Pointer pointer() const {
    Window root = 0;
    Window child = 0;
    Pointer p;
    int window_x = 0;
    int window_y = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &p.x, &p.y, &window_x,
                  &window_y, &p.mask);
    return p;
  }

  // Drops every event received so far.
  void forget_events() {
    XSync(display_, False);
    XEvent event;
    while (XPending(display_) > 0) {
      XNextEvent(display_, &event);
    }
  }

  // Waits for the next keymap change; false when none comes within the
  // limit.
  bool wait_keymap_change() {
    XEvent event;
    while (next_event(xkb_event_, event)) {
      if (reinterpret_cast<const XkbEvent&>(event).any.xkb_type == XkbMapNotify) {
        return true;
      }
    }
    return false;
  }

  // Keycodes that carry no keysym on any level.
  int empty_keycodes() const {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    int empty = 0;
    for (int k = 0; k <= max - min; ++k) {
      bool any = false;
      for (int level = 0; level < per; ++level) {
        any = any || syms[k * per + level] != NoSymbol;
      }
      empty += any ? 0 : 1;
    }
    XFree(syms);
    return empty;
  }

  // True when some keycode of the keymap carries `keysym`.
  bool keymap_has(KeySym keysym) const {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    bool found = false;
    for (int i = 0; i < (max - min + 1) * per; ++i) {
      found = found || syms[i] == keysym;
    }
    XFree(syms);
    return found;
  }

 private:
  bool wait_for(int type) {
    XEvent event;
    return next_event(type, event);
  }

  // Waits for the next event of `type`; false when none comes within the
  // limit.
  bool next_event(int type, XEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (true) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (event.type == type) {
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
    }
  }

  Display* display_;
  Window window_ = 0;
  int xkb_event_ = -1;  // the XKB extension's event type
};

class X11InputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << server_.error();
    ASSERT_TRUE(capture_testing::make_two_monitors(server_));
    ASSERT_NE(observer_.display(), nullptr);
    auto service = x11::open_injection_service(server_.display(), {x11::kSpareSettleTime, clock_});
    ASSERT_TRUE(service.has_value()) << service.error();
    injector_ = std::make_unique<InputInjector>(std::move(*service));
  }

  // The spares of a dropped injector are emptied on its thread once they
  // have settled; they settle now, while the server is still there.
  void TearDown() override {
    injector_.reset();
    clock_->advance(std::chrono::hours(1));
  }

  void apply(const proto::InputEvent& event, capture::MonitorBounds bounds = kRight) {
    const auto applied = injector_->apply(event, bounds);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }
  void tap(proto::KeyValue key) {
    apply(proto::KeyInput{key, true});
    apply(proto::KeyInput{key, false});
  }

  capture_testing::Xvfb server_;
  Observer observer_{server_.display()};
  std::shared_ptr<x11::ManualSettleClock> clock_ = std::make_shared<x11::ManualSettleClock>();
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(X11InputTest, MoveLandsOnTheExpectedRootPixel) {
  struct Case {
    proto::MoveInput move;
    capture::MonitorBounds bounds;
    int root_x;
    int root_y;
  };
  const std::vector<Case> cases = {
      {{0, 0}, kLeft, 0, 0},    {{65535, 65535}, kLeft, 799, 599},    {{32768, 0}, kLeft, 399, 0},
      {{0, 0}, kRight, 800, 0}, {{65535, 65535}, kRight, 1919, 1079},
  };
  for (const auto& c : cases) {
    apply(c.move, c.bounds);
    const auto p = observer_.pointer();
    EXPECT_EQ(p.x, c.root_x) << c.move.x << "," << c.move.y;
    EXPECT_EQ(p.y, c.root_y) << c.move.x << "," << c.move.y;
  }
}

TEST_F(X11InputTest, KeysReachTheFocusedWindowAsTheirCharacters) {
  ASSERT_TRUE(observer_.open_window());
  // 'q' is on the keymap; U+011F and U+1F600 are not and need a spare
  // keycode each.
  const std::vector<std::pair<char32_t, KeySym>> keys = {
      {U'q', XK_q}, {U'\u011F', 0x100011F}, {U'\U0001F600', 0x101F600}, {U'\t', XK_Tab}};
  for (const auto& [c, keysym] : keys) {
    tap(c);
    EXPECT_EQ(observer_.next_key(), std::optional<KeySym>(keysym)) << std::hex << keysym;
  }
  tap(NamedKey{NamedKeyCode::F, 12});
  EXPECT_EQ(observer_.next_key(), std::optional<KeySym>(XK_F12));
}

TEST_F(X11InputTest, TextTypesEveryCharacterAsItself) {
  ASSERT_TRUE(observer_.open_window());
  // 'Z' sits on the Shift level of its key, so text binds it a key of its
  // own rather than typing 'z'.
  apply(proto::TextInput{"aZ\t\xe2\x82\xac\n"});
  const std::vector<KeySym> expected = {XK_a, XK_Z, XK_Tab, 0x10020AC, XK_Return};
  for (const KeySym keysym : expected) {
    EXPECT_EQ(observer_.next_key(), std::optional<KeySym>(keysym)) << std::hex << keysym;
  }
}

TEST_F(X11InputTest, WheelStepsAreButtonClicks) {
  // A window over the whole screen receives the clicks.
  Display* display = observer_.display();
  const Window catcher =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1920, 1080, 0, 0, 0);
  XSelectInput(display, catcher, ButtonPressMask);
  XMapWindow(display, catcher);
  XSync(display, False);
  apply(proto::MoveInput{1000, 1000});
  apply(proto::ScrollInput{-1, 2});
  // The injector waited for the server, so every click is queued before
  // this round trip's reply.
  XSync(display, False);
  std::vector<unsigned> buttons;
  XEvent event;
  while (XPending(display) > 0) {
    XNextEvent(display, &event);
    if (event.type == ButtonPress) {
      buttons.push_back(event.xbutton.button);
    }
  }
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 6}));
}

TEST_F(X11InputTest, DroppingReleasesShiftAndAHeldButton) {
  apply(proto::MoveInput{100, 100});
  apply(proto::KeyInput{NamedKey{NamedKeyCode::Shift, 0}, true});
  apply(proto::ButtonInput{proto::MouseButton::Left, true});
  apply(proto::KeyInput{U'\u011F', true});
  const auto held = observer_.pointer();
  EXPECT_NE(held.mask & ShiftMask, 0U);
  EXPECT_NE(held.mask & Button1Mask, 0U);
  EXPECT_TRUE(observer_.keymap_has(0x100011F));

  injector_.reset();
  const auto released = observer_.pointer();
  EXPECT_EQ(released.mask & (ShiftMask | Button1Mask), 0U);
}

// A call can report the failure of an earlier one that finished late, so
// its caller may not count a key that did go down; the service itself
// releases whatever it pressed and did not release.
TEST_F(X11InputTest, ClosingTheServiceReleasesTheKeysItHoldsDown) {
  auto service = x11::open_injection_service(server_.display(), {x11::kSpareSettleTime, clock_});
  ASSERT_TRUE(service.has_value()) << service.error();
  ASSERT_TRUE((*service)->key(NamedKey{NamedKeyCode::Shift, 0}, true).has_value());
  EXPECT_NE(observer_.pointer().mask & ShiftMask, 0U);

  service->reset();
  EXPECT_EQ(observer_.pointer().mask & ShiftMask, 0U);
}

// The release of U+011F went out as the injector was dropped; a client
// that handles it late must still find the character on its key.
TEST_F(X11InputTest, DroppingEmptiesTheSpareKeycodesOnceTheyHaveSettled) {
  apply(proto::KeyInput{U'\u011F', true});
  clock_->advance(std::chrono::seconds(1));
  // Releases the key now, and does not wait for its spare to settle.
  auto dropping = std::async(std::launch::async, [&] { injector_.reset(); });
  if (dropping.wait_for(kEventLimit) != std::future_status::ready) {
    clock_->advance(x11::kSpareSettleTime);
    FAIL() << "dropping the injector waited for a spare keycode to settle";
  }
  observer_.forget_events();
  EXPECT_TRUE(observer_.keymap_has(0x100011F));

  clock_->advance(x11::kSpareSettleTime - std::chrono::milliseconds(1));
  EXPECT_TRUE(observer_.keymap_has(0x100011F));
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(observer_.wait_keymap_change());
  EXPECT_FALSE(observer_.keymap_has(0x100011F));
}

// More characters off the keymap than it has spare keycodes: the spare of
// the first one is bound anew for the last one only once it has settled,
// and the call returns without waiting for that.
TEST_F(X11InputTest, ASpareKeycodeKeepsItsCharacterUntilItHasSettled) {
  ASSERT_TRUE(observer_.open_window());
  const int spares = observer_.empty_keycodes();
  ASSERT_GT(spares, 0);
  std::u32string text;
  std::string utf8;
  for (int i = 0; i <= spares; ++i) {
    const char32_t c = U'\u4E00' + static_cast<char32_t>(i);  // CJK, off any Latin keymap
    text.push_back(c);
    proto::append_utf8(utf8, c);
  }
  auto applying = std::async(std::launch::async,
                             [&] { return injector_->apply(proto::TextInput{utf8}, kRight); });
  if (applying.wait_for(kEventLimit) != std::future_status::ready) {
    clock_->advance(x11::kSpareSettleTime);
    FAIL() << "apply waited for a spare keycode to settle";
  }
  ASSERT_TRUE(applying.get().has_value());

  // Looked up as the server maps each key when the event is read: a client
  // that is late in handling the events.
  for (int i = 0; i < spares; ++i) {
    EXPECT_EQ(observer_.next_key(), std::optional<KeySym>(0x1000000 | text[i])) << i;
  }
  EXPECT_FALSE(observer_.keymap_has(0x1000000 | text[spares]));
  clock_->advance(x11::kSpareSettleTime);
  EXPECT_EQ(observer_.next_key(), std::optional<KeySym>(0x1000000 | text[spares]));
}

TEST_F(X11InputTest, InjectionAfterTheDisplayWentAwayIsAnError) {
  observer_.close();
  server_.stop();
  const auto applied = injector_->apply(proto::ButtonInput{proto::MouseButton::Left, true}, kRight);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(),
            "input injection failed: the connection to the X server was lost");
}

TEST_F(X11InputTest, TheDefaultInjectorUsesTheDisplayVariable) {
  ASSERT_EQ(setenv("DISPLAY", server_.display().c_str(), 1), 0);
  auto injector = InputInjector::create();
  ASSERT_TRUE(injector.has_value()) << injector.error().message();
  ASSERT_TRUE(injector->apply(proto::MoveInput{0, 0}, kLeft).has_value());
  EXPECT_EQ(observer_.pointer().x, 0);
  ASSERT_EQ(unsetenv("DISPLAY"), 0);
  EXPECT_EQ(InputInjector::create().error().message(),
            "input injection failed: cannot open X display \"\"");
}

TEST(X11Keysyms, NamedKeysAndCharacters) {
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::Enter, 0}), XK_Return);
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::CapsLock, 0}), XK_Caps_Lock);
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::Meta, 0}), XK_Super_L);
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::PageDown, 0}), XK_Next);
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::F, 1}), XK_F1);
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::F, 12}), XK_F12);
  EXPECT_EQ(x11::named_keysym(NamedKey{NamedKeyCode::F, 13}), 0U);
  EXPECT_EQ(x11::char_keysym(U'a'), XK_a);
  EXPECT_EQ(x11::char_keysym(U'~'), XK_asciitilde);
  EXPECT_EQ(x11::char_keysym(U'\u00e9'), XK_eacute);
  EXPECT_EQ(x11::char_keysym(U'\u20ac'), 0x10020ACU);
  EXPECT_EQ(x11::char_keysym(U'\n'), XK_Return);
}

}  // namespace
}  // namespace qerno::input
