#include "qerno/input/x11/injection_service.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qerno/capture/x11/connection.h"
#include "qerno/input/input_injector.h"

namespace qerno::input::x11 {

namespace {

using capture::x11::Connection;

constexpr unsigned kLeftButton = 1;
constexpr unsigned kMiddleButton = 2;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
constexpr unsigned long kUnicodeKeysymBase = 0x01000000;
// A bound spare keycode carries the keysym on both shift levels, so Shift
// held by the viewer does not change what it types.
constexpr int kSpareKeysymsPerKeycode = 2;

// In NamedKeyCode order, F excluded.
constexpr std::array<unsigned long, proto::kNamedKeyCount - 1> kNamedKeysyms{
    XK_Return, XK_Escape,  XK_BackSpace, XK_Tab,   XK_space,   XK_Delete,    XK_Insert,
    XK_Home,   XK_End,     XK_Prior,     XK_Next,  XK_Up,      XK_Down,      XK_Left,
    XK_Right,  XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L, XK_Caps_Lock,
};

unsigned button_number(proto::MouseButton button) {
  switch (button) {
    case proto::MouseButton::Left:
      return kLeftButton;
    case proto::MouseButton::Right:
      return kRightButton;
    case proto::MouseButton::Middle:
      break;
  }
  return kMiddleButton;
}

// The server's keymap as fetched at one moment.
struct Keymap {
  int min_keycode = 0;
  int per_keycode = 0;
  std::vector<KeySym> syms;  // per_keycode entries per keycode from min_keycode

  int count() const { return per_keycode == 0 ? 0 : static_cast<int>(syms.size()) / per_keycode; }
  KeySym at(int keycode, int level) const {
    return syms[static_cast<std::size_t>((keycode - min_keycode) * per_keycode + level)];
  }
  // The first keycode with `keysym` on any level, or on the first level only
  // (what is typed with no modifier held).
  std::optional<KeyCode> find(KeySym keysym, bool first_level_only) const {
    const int levels = first_level_only ? std::min(per_keycode, 1) : per_keycode;
    for (int k = 0; k < count(); ++k) {
      for (int level = 0; level < levels; ++level) {
        if (at(min_keycode + k, level) == keysym) {
          return static_cast<KeyCode>(min_keycode + k);
        }
      }
    }
    return std::nullopt;
  }
  void bind(int keycode, KeySym keysym) {
    for (int level = 0; level < per_keycode; ++level) {
      syms[static_cast<std::size_t>((keycode - min_keycode) * per_keycode + level)] =
          level < kSpareKeysymsPerKeycode ? keysym : NoSymbol;
    }
  }
  bool empty_keycode(int keycode) const {
    for (int level = 0; level < per_keycode; ++level) {
      if (at(keycode, level) != NoSymbol) {
        return false;
      }
    }
    return true;
  }
};

class X11InjectionService final : public InjectionService {
 public:
  explicit X11InjectionService(Connection connection) : connection_(std::move(connection)) {}

  ~X11InjectionService() override {
    if (bound_.empty() || connection_.lost()) {
      return;
    }
    (void)connection_.guarded([&](Display* display) {
      std::array<KeySym, kSpareKeysymsPerKeycode> none{NoSymbol, NoSymbol};
      for (const auto& spare : bound_) {
        XChangeKeyboardMapping(display, spare.keycode, kSpareKeysymsPerKeycode, none.data(), 1);
      }
    });
  }

  Result move_pointer(std::int32_t x, std::int32_t y) override {
    auto monitors = capture::x11::list_root_monitors(connection_);
    if (!monitors) {
      return std::unexpected(std::move(monitors.error()));
    }
    const auto origin = capture::x11::desktop_origin(*monitors);
    const auto root_x = static_cast<int>(static_cast<std::uint32_t>(x) + origin.x);
    const auto root_y = static_cast<int>(static_cast<std::uint32_t>(y) + origin.y);
    return connection_.guarded([&](Display* display) {
      XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    });
  }

  Result button(proto::MouseButton button, bool down) override {
    return connection_.guarded([&](Display* display) {
      XTestFakeButtonEvent(display, button_number(button), down ? True : False, CurrentTime);
    });
  }

  Result scroll(std::int32_t steps, ScrollAxis axis) override {
    unsigned number = 0;
    if (axis == ScrollAxis::Vertical) {
      number = steps > 0 ? kWheelDown : kWheelUp;
    } else {
      number = steps > 0 ? kWheelRight : kWheelLeft;
    }
    const std::int64_t clicks = std::llabs(std::int64_t{steps});
    return connection_.guarded([&](Display* display) {
      for (std::int64_t i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(display, number, True, CurrentTime);
        XTestFakeButtonEvent(display, number, False, CurrentTime);
      }
    });
  }

  Result key(const proto::KeyValue& key, bool down) override {
    KeySym keysym = NoSymbol;
    if (const auto* c = std::get_if<char32_t>(&key)) {
      keysym = char_keysym(*c);
    } else {
      keysym = named_keysym(std::get<proto::NamedKey>(key));
    }
    if (keysym == NoSymbol) {
      return std::unexpected(std::string("no keysym for the key"));
    }
    // A release goes to the keycode that the press went to.
    std::optional<KeyCode> keycode;
    if (!down) {
      const auto held = std::ranges::find(held_, keysym, &Held::keysym);
      if (held != held_.end()) {
        keycode = held->keycode;
        std::erase_if(held_, [&](const Held& h) { return h.keysym == keysym; });
      }
    }
    if (!keycode) {
      Keymap keymap;
      if (auto fetched = fetch_keymap(keymap); !fetched) {
        return fetched;
      }
      auto found = keycode_for(keysym, false, keymap, [] { return Result(); });
      if (!found) {
        return std::unexpected(std::move(found.error()));
      }
      keycode = *found;
    }
    auto pressed = connection_.guarded([&](Display* display) {
      XTestFakeKeyEvent(display, *keycode, down ? True : False, CurrentTime);
    });
    if (pressed && down) {
      held_.push_back({keysym, *keycode});
    }
    return pressed;
  }

  Result text(std::u32string_view text) override {
    Keymap keymap;
    if (auto fetched = fetch_keymap(keymap); !fetched) {
      return fetched;
    }
    // Presses go out in batches; a batch is sent before a spare keycode is
    // bound anew, so every key is pressed under the binding it was found
    // with.
    std::vector<KeyCode> pending;
    const auto send = [&]() -> Result {
      auto sent = connection_.guarded([&](Display* display) {
        for (const KeyCode keycode : pending) {
          XTestFakeKeyEvent(display, keycode, True, CurrentTime);
          XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        }
      });
      pending.clear();
      return sent;
    };
    for (const char32_t c : text) {
      auto found = keycode_for(char_keysym(c), true, keymap, send);
      if (!found) {
        return std::unexpected(std::move(found.error()));
      }
      pending.push_back(*found);
    }
    return send();
  }

 private:
  struct Held {
    KeySym keysym;
    KeyCode keycode;
  };
  struct Spare {
    KeySym keysym;
    KeyCode keycode;
  };

  Result fetch_keymap(Keymap& keymap) {
    return connection_.guarded([&](Display* display) {
      int min = 0;
      int max = 0;
      XDisplayKeycodes(display, &min, &max);
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
      if (syms == nullptr) {
        return;
      }
      keymap.min_keycode = min;
      keymap.per_keycode = per;
      keymap.syms.assign(syms, syms + static_cast<std::ptrdiff_t>(max - min + 1) * per);
      XFree(syms);
    });
  }

  // The keycode that types `keysym`: the keymap's own, else a spare one
  // bound to it (`keymap` is kept up to date). `unmodified`: only a key that
  // types it with no modifier. `before_rebinding` runs before a spare in use
  // is bound to another keysym.
  std::expected<KeyCode, std::string> keycode_for(KeySym keysym, bool unmodified, Keymap& keymap,
                                                  const std::function<Result()>& before_rebinding) {
    if (const auto spare = std::ranges::find(bound_, keysym, &Spare::keysym);
        spare != bound_.end()) {
      // Latest use last, so the one used longest ago is reused first.
      const Spare kept = *spare;
      bound_.erase(spare);
      bound_.push_back(kept);
      return kept.keycode;
    }
    if (const auto own = keymap.find(keysym, unmodified)) {
      return *own;
    }
    std::optional<KeyCode> keycode;
    for (int k = keymap.min_keycode; k < keymap.min_keycode + keymap.count(); ++k) {
      if (keymap.empty_keycode(k)) {
        keycode = static_cast<KeyCode>(k);
        break;
      }
    }
    if (!keycode) {
      // Every spare is taken: reuse the one used longest ago that is not
      // held down.
      const auto oldest = std::ranges::find_if(bound_, [&](const Spare& s) {
        return std::ranges::find(held_, s.keycode, &Held::keycode) == held_.end();
      });
      if (oldest == bound_.end()) {
        return std::unexpected(std::string("no spare keycode to bind the character to"));
      }
      if (auto flushed = before_rebinding(); !flushed) {
        return std::unexpected(std::move(flushed.error()));
      }
      keycode = oldest->keycode;
      bound_.erase(oldest);
    }
    std::array<KeySym, kSpareKeysymsPerKeycode> syms{keysym, keysym};
    auto changed = connection_.guarded([&](Display* display) {
      XChangeKeyboardMapping(display, *keycode, kSpareKeysymsPerKeycode, syms.data(), 1);
    });
    if (!changed) {
      return std::unexpected(std::move(changed.error()));
    }
    keymap.bind(*keycode, keysym);
    bound_.push_back({keysym, *keycode});
    return *keycode;
  }

  Connection connection_;
  std::vector<Held> held_;    // pressed through key() and not released
  std::vector<Spare> bound_;  // spare keycodes bound by us, latest use last
};

}  // namespace

unsigned long named_keysym(const proto::NamedKey& key) {
  if (key.code == proto::NamedKeyCode::F) {
    if (key.function_number < kFirstFunctionKey || key.function_number > kLastFunctionKey) {
      return NoSymbol;
    }
    return XK_F1 + key.function_number - 1;
  }
  const auto index = static_cast<std::size_t>(key.code);
  return index < kNamedKeysyms.size() ? kNamedKeysyms[index] : NoSymbol;
}

unsigned long char_keysym(char32_t c) {
  if (c == U'\t') {
    return XK_Tab;
  }
  if (c == U'\n') {
    return XK_Return;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) {
    return c;
  }
  return kUnicodeKeysymBase | c;
}

std::expected<std::unique_ptr<InjectionService>, std::string> open_injection_service(
    const std::string& display) {
  auto connection = Connection::open(display);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  bool has_xtest = false;
  auto asked = connection->guarded([&](Display* d) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    has_xtest = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != False;
  });
  if (!asked) {
    return std::unexpected(std::move(asked.error()));
  }
  if (!has_xtest) {
    return std::unexpected(std::string("the X server has no XTest extension"));
  }
  return std::make_unique<X11InjectionService>(std::move(*connection));
}

}  // namespace qerno::input::x11

namespace qerno::input {

std::expected<InputInjector, InputError> InputInjector::create() {
  auto service = x11::open_injection_service({});
  if (!service) {
    return std::unexpected(InputError::failed(std::move(service.error())));
  }
  return InputInjector(std::move(*service));
}

}  // namespace qerno::input
