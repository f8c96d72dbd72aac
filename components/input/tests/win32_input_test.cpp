// The SendInput layer against the real user32 (under Wine here): a window
// of this thread, in the foreground, records what its window procedure
// receives. Wine has a single keyboard layout and drops the E0 prefix of
// extended scan codes, so those rules are checked on the fake instead
// (send_input_service_test).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qerno/input/input_injector.h"
#include "qerno/input/win32/injection_service.h"

namespace qerno::input {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

// The Xvfb screen of the test session.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr capture::MonitorBounds kPrimary{0, 0, kScreenWidth, kScreenHeight};
constexpr RECT kWindowPlace{100, 100, 1820, 900};
constexpr auto kEventLimit = std::chrono::seconds(5);
constexpr const wchar_t* kWindowClass = L"qerno input test";
constexpr WPARAM kVkQ = 'Q';

struct Received {
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};

// A top-level window that keeps every input message it is sent.
class TestWindow {
 public:
  TestWindow() {
    static const ATOM registered = [] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = &TestWindow::procedure;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = kWindowClass;
      return RegisterClassW(&window_class);
    }();
    if (registered == 0) {
      return;
    }
    window_ = CreateWindowExW(0, kWindowClass, L"", WS_POPUP | WS_VISIBLE, kWindowPlace.left,
                              kWindowPlace.top, kWindowPlace.right - kWindowPlace.left,
                              kWindowPlace.bottom - kWindowPlace.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
  }
  ~TestWindow() {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Foreground and keyboard focus, once the system says so.
  bool take_focus() {
    if (window_ == nullptr) {
      return false;
    }
    SetForegroundWindow(window_);
    SetFocus(window_);
    return pump_until([&] { return GetForegroundWindow() == window_ && GetFocus() == window_; });
  }

  // Dispatches this thread's messages until `done` holds; false when it
  // does not within the limit.
  template <typename Done>
  bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (true) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      if (done()) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    }
  }

  // Received messages of one kind, their wparam in order.
  std::vector<WPARAM> received(UINT message) const {
    std::vector<WPARAM> out;
    for (const auto& r : received_) {
      if (r.message == message) {
        out.push_back(r.wparam);
      }
    }
    return out;
  }
  bool has_received(UINT message, WPARAM wparam) const {
    for (const auto& r : received_) {
      if (r.message == message && r.wparam == wparam) {
        return true;
      }
    }
    return false;
  }

  // The desktop pixels of the mouse moves received.
  std::vector<POINT> moves() const {
    std::vector<POINT> out;
    for (const auto& r : received_) {
      if (r.message == WM_MOUSEMOVE) {
        POINT p{static_cast<short>(LOWORD(r.lparam)), static_cast<short>(HIWORD(r.lparam))};
        ClientToScreen(window_, &p);
        out.push_back(p);
      }
    }
    return out;
  }

  void forget() { received_.clear(); }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
               self != nullptr) {
      switch (message) {
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_CHAR:
          self->received_.push_back({message, wparam, lparam});
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  HWND window_ = nullptr;
  std::vector<Received> received_;
};

class Win32InputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), kScreenWidth);
    ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), kScreenHeight);
    auto made = InputInjector::create();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    injector_ = std::make_unique<InputInjector>(std::move(*made));
    ASSERT_TRUE(window_->take_focus());
    window_->forget();
  }

  void apply(const proto::InputEvent& event) {
    const auto applied = injector_->apply(event, kPrimary);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }
  void tap(proto::KeyValue key) {
    apply(proto::KeyInput{key, true});
    apply(proto::KeyInput{key, false});
  }

  // One window for every test: Wine takes two seconds to destroy one.
  static void SetUpTestSuite() { window_ = std::make_unique<TestWindow>(); }
  static void TearDownTestSuite() { window_.reset(); }

  static inline std::unique_ptr<TestWindow> window_;
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(Win32InputTest, AMoveReachesTheWindowOnTheMappedPixel) {
  struct Case {
    proto::MoveInput move;
    POINT pixel;  // x * 1919 / 65535, y * 1079 / 65535, rounded down
  };
  const std::vector<Case> cases = {
      {{8000, 12000}, {234, 197}},
      {{32768, 32768}, {959, 539}},
      {{60000, 50000}, {1756, 823}},
  };
  for (const auto& c : cases) {
    window_->forget();
    apply(c.move);
    // The absolute scale is rounded; Wine maps it back with floor, one
    // pixel short at times.
    const auto landed = [&] {
      for (const POINT p : window_->moves()) {
        if (std::abs(p.x - c.pixel.x) <= 1 && std::abs(p.y - c.pixel.y) <= 1) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(window_->pump_until(landed)) << c.pixel.x << "," << c.pixel.y;
  }
}

TEST_F(Win32InputTest, AScrollReachesTheWindowAsSignedWheelSteps) {
  apply(proto::MoveInput{32768, 32768});
  // Down and left: the vertical wheel turns toward the user, the horizontal
  // one to the left.
  apply(proto::ScrollInput{-2, 3});
  ASSERT_TRUE(window_->pump_until([&] { return !window_->received(WM_MOUSEHWHEEL).empty(); }));
  const auto deltas = [&](UINT message) {
    std::vector<int> out;
    for (const WPARAM wparam : window_->received(message)) {
      out.push_back(GET_WHEEL_DELTA_WPARAM(wparam));
    }
    return out;
  };
  EXPECT_EQ(deltas(WM_MOUSEWHEEL), (std::vector<int>{-3 * WHEEL_DELTA}));
  EXPECT_EQ(deltas(WM_MOUSEHWHEEL), (std::vector<int>{-2 * WHEEL_DELTA}));
}

TEST_F(Win32InputTest, TextArrivesAsItsCharactersWithTabAsTheKey) {
  // U+011F has no key in the US layout; U+1F600 is a surrogate pair.
  apply(proto::TextInput{"q\t\xc4\x9f\xf0\x9f\x98\x80"});
  const std::vector<WPARAM> expected = {u'q', u'\t', 0x011F, 0xD83D, 0xDE00};
  ASSERT_TRUE(window_->pump_until([&] { return window_->received(WM_CHAR).size() >= 5; }));
  EXPECT_EQ(window_->received(WM_CHAR), expected);
  EXPECT_TRUE(window_->has_received(WM_KEYDOWN, VK_TAB));
}

TEST_F(Win32InputTest, KeysArriveAsTheLayoutsKeysOrAsCharacters) {
  tap(U'q');
  tap(U'\u011F');
  tap(U'\U0001F600');
  tap(U'\t');
  tap(NamedKey{NamedKeyCode::F, 12});
  ASSERT_TRUE(window_->pump_until([&] { return window_->has_received(WM_KEYUP, VK_F12); }));
  std::vector<WPARAM> keys;
  for (const WPARAM key : window_->received(WM_KEYDOWN)) {
    if (key != VK_PACKET) {  // what Unicode input arrives as
      keys.push_back(key);
    }
  }
  EXPECT_EQ(keys, (std::vector<WPARAM>{kVkQ, VK_TAB, VK_F12}));
  EXPECT_EQ(window_->received(WM_CHAR), (std::vector<WPARAM>{u'q', 0x011F, 0xD83D, 0xDE00, u'\t'}));
}

TEST_F(Win32InputTest, WhatIsHeldIsReleasedWhenTheInjectorGoes) {
  apply(proto::MoveInput{32768, 32768});
  apply(proto::KeyInput{NamedKey{NamedKeyCode::Shift, 0}, true});
  apply(proto::KeyInput{U'q', true});
  apply(proto::ButtonInput{proto::MouseButton::Left, true});
  // The click comes last: with it the window has seen both keys go down.
  ASSERT_TRUE(window_->pump_until([&] { return !window_->received(WM_LBUTTONDOWN).empty(); }));
  EXPECT_EQ(window_->received(WM_LBUTTONDOWN), (std::vector<WPARAM>{MK_LBUTTON | MK_SHIFT}));
  EXPECT_EQ(window_->received(WM_KEYDOWN), (std::vector<WPARAM>{VK_SHIFT, kVkQ}));
  EXPECT_EQ(window_->received(WM_KEYUP), std::vector<WPARAM>{});

  // (Wine's own key state is no witness here: it follows the X server's
  // keyboard, on which nothing was pressed.)
  injector_.reset();
  ASSERT_TRUE(window_->pump_until([&] { return !window_->received(WM_LBUTTONUP).empty(); }));
  EXPECT_EQ(window_->received(WM_KEYUP), (std::vector<WPARAM>{kVkQ, VK_SHIFT}));
}

}  // namespace
}  // namespace qerno::input
