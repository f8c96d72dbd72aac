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
#include <ranges>
#include <utility>
#include <variant>
#include <vector>

#include "qerno/capture/x11/connection.h"
#include "qerno/input/input_injector.h"
#include "qerno/input/x11/injection_thread.h"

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
  // The keycodes with no keysym on any level, lowest first.
  std::vector<std::uint8_t> empty_keycodes() const {
    std::vector<std::uint8_t> empty;
    for (int k = min_keycode; k < min_keycode + count(); ++k) {
      if (empty_keycode(k)) {
        empty.push_back(static_cast<std::uint8_t>(k));
      }
    }
    return empty;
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

// The X side of the service. Used only on the service's InjectionThread,
// and shared with the operations handed to it, which may outlive the
// service.
class XInjector {
 public:
  using Result = InjectionService::Result;
  using Settle = InjectionThread::Settle;

  XInjector(Connection connection, const InjectionOptions& options)
      : connection_(std::move(connection)),
        clock_(options.clock),
        spares_(options.spare_settle_time) {}

  // Releases every key pressed through key() and not released, latest
  // first. The caller's own list can miss one: a press whose call reported
  // the failure of an earlier, deferred call did go down.
  void release_held() {
    if (held_.empty() || connection_.lost()) {
      return;
    }
    (void)connection_.guarded([&](Display* display) {
      for (const Held& held : std::views::reverse(held_)) {
        XTestFakeKeyEvent(display, held.keycode, False, CurrentTime);
      }
    });
    const auto now = clock_->now();
    for (const Held& held : held_) {
      spares_.use(held.keycode, now);
    }
    held_.clear();
  }

  // Empties every spare keycode, each once it has settled.
  void empty_spares(Settle& settle) {
    for (const auto& spare : spares_.settle_times()) {
      if (connection_.lost()) {
        return;
      }
      settle.until(spare.settled_at);
      (void)connection_.guarded([&](Display* display) {
        std::array<KeySym, kSpareKeysymsPerKeycode> none{NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, spare.keycode, kSpareKeysymsPerKeycode, none.data(), 1);
      });
    }
  }

  Result move_pointer(std::int32_t x, std::int32_t y) {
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

  Result button(proto::MouseButton button, bool down) {
    return connection_.guarded([&](Display* display) {
      XTestFakeButtonEvent(display, button_number(button), down ? True : False, CurrentTime);
    });
  }

  Result scroll(std::int32_t steps, ScrollAxis axis) {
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

  Result key(const proto::KeyValue& key, bool down, Settle& settle) {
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
      auto found = keycode_for(keysym, false, keymap, settle, [] { return Result(); });
      if (!found) {
        return std::unexpected(std::move(found.error()));
      }
      keycode = *found;
    }
    auto pressed = connection_.guarded([&](Display* display) {
      XTestFakeKeyEvent(display, *keycode, down ? True : False, CurrentTime);
    });
    spares_.use(*keycode, clock_->now());
    if (pressed && down) {
      held_.push_back({keysym, *keycode});
    }
    return pressed;
  }

  Result text(std::u32string_view text, Settle& settle) {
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
      const auto now = clock_->now();
      for (const KeyCode keycode : pending) {
        spares_.use(keycode, now);
      }
      pending.clear();
      return sent;
    };
    for (const char32_t c : text) {
      auto found = keycode_for(char_keysym(c), true, keymap, settle, send);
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
  // is bound to another keysym, which then waits for the spare to settle.
  std::expected<KeyCode, std::string> keycode_for(KeySym keysym, bool unmodified, Keymap& keymap,
                                                  Settle& settle,
                                                  const std::function<Result()>& before_rebinding) {
    if (const auto spare = spares_.keycode_of(keysym)) {
      // Used now, so that the one used longest ago is bound anew first.
      spares_.use(*spare, clock_->now());
      return *spare;
    }
    if (const auto own = keymap.find(keysym, unmodified)) {
      return *own;
    }
    const std::vector<std::uint8_t> empty = keymap.empty_keycodes();
    std::vector<std::uint8_t> held;
    for (const Held& h : held_) {
      held.push_back(h.keycode);
    }
    auto slot = spares_.slot_for(empty, held);
    if (!slot) {
      return std::unexpected(std::string("no spare keycode to bind the character to"));
    }
    if (empty.empty()) {
      if (auto flushed = before_rebinding(); !flushed) {
        return std::unexpected(std::move(flushed.error()));
      }
      // The flush may have used the spare again.
      slot = spares_.slot_for(empty, held);
      settle.until(slot->settled_at);
    }
    const KeyCode keycode = slot->keycode;
    std::array<KeySym, kSpareKeysymsPerKeycode> syms{keysym, keysym};
    auto changed = connection_.guarded([&](Display* display) {
      XChangeKeyboardMapping(display, keycode, kSpareKeysymsPerKeycode, syms.data(), 1);
    });
    if (!changed) {
      return std::unexpected(std::move(changed.error()));
    }
    keymap.bind(keycode, keysym);
    spares_.bind(keycode, keysym, clock_->now());
    return keycode;
  }

  Connection connection_;
  std::shared_ptr<SettleClock> clock_;
  SpareKeycodes spares_;
  std::vector<Held> held_;  // pressed through key() and not released
};

class X11InjectionService final : public InjectionService {
 public:
  explicit X11InjectionService(const InjectionOptions& options)
      : options_(options), thread_(options.clock) {}

  // Opens the connection on the service's thread, like everything else
  // done with it.
  Result open(const std::string& display) {
    return thread_.run([&](Settle&) -> Result {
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
        return asked;
      }
      if (!has_xtest) {
        return std::unexpected(std::string("the X server has no XTest extension"));
      }
      injector_ = std::make_shared<XInjector>(std::move(*connection), options_);
      return {};
    });
  }

  // The injector goes with the last operation, so that its connection is
  // closed on the thread that used it: Xlib can hang closing on one thread
  // a connection that broke on another.
  ~X11InjectionService() override {
    if (!injector_) {
      return;
    }
    (void)thread_.run([injector = std::move(injector_)](Settle& settle) {
      injector->release_held();
      injector->empty_spares(settle);
      return Result();
    });
  }

  X11InjectionService(const X11InjectionService&) = delete;
  X11InjectionService& operator=(const X11InjectionService&) = delete;

  Result move_pointer(std::int32_t x, std::int32_t y) override {
    return thread_.run(
        [injector = injector_, x, y](Settle&) { return injector->move_pointer(x, y); });
  }

  Result button(proto::MouseButton button, bool down) override {
    return thread_.run(
        [injector = injector_, button, down](Settle&) { return injector->button(button, down); });
  }

  Result scroll(std::int32_t steps, ScrollAxis axis) override {
    return thread_.run(
        [injector = injector_, steps, axis](Settle&) { return injector->scroll(steps, axis); });
  }

  Result key(const proto::KeyValue& key, bool down) override {
    return thread_.run([injector = injector_, key, down](Settle& settle) {
      return injector->key(key, down, settle);
    });
  }

  Result text(std::u32string_view text) override {
    return thread_.run([injector = injector_, text = std::u32string(text)](Settle& settle) {
      return injector->text(text, settle);
    });
  }

 private:
  using Settle = InjectionThread::Settle;

  InjectionOptions options_;
  std::shared_ptr<XInjector> injector_;  // set by open()
  InjectionThread thread_;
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
    const std::string& display, InjectionOptions options) {
  if (!options.clock) {
    options.clock = steady_settle_clock();
  }
  auto service = std::make_unique<X11InjectionService>(options);
  if (auto opened = service->open(display); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return service;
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
