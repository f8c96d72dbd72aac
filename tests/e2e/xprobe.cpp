// xprobe: a small X client for the end-to-end tests. On the display it is
// given it opens one window that covers the whole screen, draws what it is
// told on standard input and reports on standard output every key and button
// event that reaches that window, so a test can check the host's screen and
// the input that arrives there.
//
// Commands (one per line):
//   pattern SEED            the whole window in the test pattern of SEED
//   fill X Y W H RRGGBB     one rectangle in one colour
//   animate                 redraw the whole window with a new picture every
//                           16 ms; each redraw also paints the 64x64 block at
//                           the top left in a colour code and reports it
//   still                   stop animating
//   state                   report the buttons and keys held down on the display
//   pixel X Y               report the colour that the screen shows at X, Y
//   focus                   take the keyboard focus to this window
//   lower, raise            put this window below or above the others
//   monitors                split the screen into two monitors side by side,
//                           "left" (holding the screen's output) and "right";
//                           they last as long as this client's connection
//   quit
// Reports: "ready W H", "drawn", "code N MICROS" (wall-clock microseconds),
// "key down|up KEYCODE KEYSYM", "button down|up N X Y",
// "state BUTTONMASK KEYCODE,KEYCODE...", "pixel RRGGBB", "focused",
// "monitors N" (how many monitors the server then lists), "lowered", "raised".
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The test pattern: every pixel differs from its neighbours in a way that a
// shifted, scaled or lossy copy cannot reproduce. Mirrored in the tests.
std::uint32_t pattern_pixel(int x, int y, int seed) {
  const std::uint32_t r = static_cast<std::uint32_t>(x + seed * 37) & 0xff;
  const std::uint32_t g = static_cast<std::uint32_t>(y + seed * 91) & 0xff;
  const std::uint32_t b =
      static_cast<std::uint32_t>((x >> 3) * 5 + (y >> 3) * 3 + seed * 11) & 0xff;
  return (r << 16) | (g << 8) | b;
}

std::int64_t wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Probe {
 public:
  explicit Probe(Display* display) : display_(display) {
    const int screen = XDefaultScreen(display_);
    width_ = XDisplayWidth(display_, screen);
    height_ = XDisplayHeight(display_, screen);
    pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = XBlackPixel(display_, screen);
    attributes.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | StructureNotifyMask;
    window_ =
        XCreateWindow(display_, XRootWindow(display_, screen), 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    image_ = XCreateImage(display_, XDefaultVisual(display_, screen), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_), 32, 0);
    XMapRaised(display_, window_);
    // The server tells of keymap changes only the clients that asked XKB
    // for them; a plain client is sent no MappingNotify at all.
    int opcode = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbMapNotify, XkbKeySymsMask, XkbKeySymsMask);
    } else {
      xkb_event_ = -1;
    }
    load_keymap();
  }

  ~Probe() {
    image_->data = nullptr;  // the pixels belong to the vector
    XDestroyImage(image_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
  }

  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  int run() {
    const int x_fd = XConnectionNumber(display_);
    for (;;) {
      while (XPending(display_) > 0) {
        handle_event();
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(0, &readable);
      FD_SET(x_fd, &readable);
      timeval tick{0, 16000};
      const int ready = select(x_fd + 1, &readable, nullptr, nullptr, animating_ ? &tick : nullptr);
      if (ready < 0) {
        return 1;
      }
      if (FD_ISSET(0, &readable)) {
        if (!read_commands()) {
          return 0;
        }
      }
      if (animating_ && wall_micros() - last_tick_ >= 16000) {
        animate_step();
      }
    }
  }

 private:
  void put(int x, int y, int w, int h) {
    XPutImage(display_, window_, gc_, image_, x, y, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
  }

  void fill(int x, int y, int w, int h, std::uint32_t colour) {
    for (int row = y; row < y + h && row < height_; ++row) {
      for (int col = x; col < x + w && col < width_; ++col) {
        pixels_[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(col)] = colour;
      }
    }
    put(x, y, w, h);
  }

  void draw_pattern(int seed) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(x)] = pattern_pixel(x, y, seed);
      }
    }
    put(0, 0, width_, height_);
  }

  // One animation step: the whole screen changes (a band that moves), and
  // the top-left block carries the step's number as its colour.
  void animate_step() {
    ++step_;
    const int band = (step_ * 24) % width_;
    for (int y = 0; y < height_; ++y) {
      std::uint32_t* row = &pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)];
      for (int x = 0; x < width_; ++x) {
        const int d = (x - band + width_) % width_;
        row[x] = (static_cast<std::uint32_t>((d + y + step_) & 0xff) << 16) |
                 (static_cast<std::uint32_t>(step_ & 0xff) << 8) |
                 static_cast<std::uint32_t>((d >> 2) & 0xff);
      }
    }
    const std::uint32_t code = (static_cast<std::uint32_t>(step_ & 0xff) << 16) |
                               (static_cast<std::uint32_t>((step_ >> 8) & 0xff) << 8) | 0x5a;
    for (int y = 0; y < 64 && y < height_; ++y) {
      for (int x = 0; x < 64 && x < width_; ++x) {
        pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(x)] = code;
      }
    }
    put(0, 0, width_, height_);
    XSync(display_, False);
    last_tick_ = wall_micros();
    say("code " + std::to_string(step_) + " " + std::to_string(last_tick_));
  }

  void report_state() {
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, window_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    std::string held;
    for (int code = 0; code < 256; ++code) {
      if ((keys[code / 8] & (1 << (code % 8))) != 0) {
        held += (held.empty() ? "" : ",") + std::to_string(code);
      }
    }
    const unsigned buttons =
        mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    say("state " + std::to_string(buttons) + " " + (held.empty() ? "-" : held));
  }

  // Monitors that a client defines belong to its connection, so this client
  // makes them and keeps them for the test.
  int split_monitors() {
    const Window root = XDefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    RROutput output = None;
    if (resources != nullptr && resources->noutput > 0) {
      output = resources->outputs[0];
    }
    const int half = width_ / 2;
    const struct {
      const char* name;
      int x;
      int width;
      bool with_output;
    } halves[] = {{"left", 0, half, true}, {"right", half, width_ - half, false}};
    for (const auto& part : halves) {
      XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, part.with_output ? 1 : 0);
      monitor->name = XInternAtom(display_, part.name, False);
      monitor->primary = part.with_output ? True : False;
      monitor->x = part.x;
      monitor->y = 0;
      monitor->width = part.width;
      monitor->height = height_;
      monitor->mwidth = part.width * 254 / 960;
      monitor->mheight = height_ * 286 / 1080;
      if (part.with_output) {
        monitor->outputs[0] = output;
      }
      XRRSetMonitor(display_, root, monitor);
      XRRFreeMonitors(monitor);
    }
    if (resources != nullptr) {
      XRRFreeScreenResources(resources);
    }
    XSync(display_, False);
    // Counted as a screen capturer counts them: the active monitors only.
    int count = 0;
    XRRMonitorInfo* listed = XRRGetMonitors(display_, root, True, &count);
    XRRFreeMonitors(listed);
    return count;
  }

  bool read_commands() {
    char chunk[4096];
    const ssize_t got = read(0, chunk, sizeof chunk);
    if (got <= 0) {
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!command(line)) {
        return false;
      }
    }
    return true;
  }

  bool command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "pattern" || verb == "fill" || verb == "animate") {
      // Above every other window (a program's window mapped after this one
      // would otherwise cover part of the screen that the tests check).
      XRaiseWindow(display_, window_);
    }
    if (verb == "pattern") {
      int seed = 0;
      words >> seed;
      animating_ = false;
      draw_pattern(seed);
      XSync(display_, False);
      say("drawn");
    } else if (verb == "fill") {
      int x = 0;
      int y = 0;
      int w = 0;
      int h = 0;
      std::string colour;
      words >> x >> y >> w >> h >> colour;
      fill(x, y, w, h, static_cast<std::uint32_t>(std::strtoul(colour.c_str(), nullptr, 16)));
      XSync(display_, False);
      say("drawn");
    } else if (verb == "animate") {
      animating_ = true;
    } else if (verb == "still") {
      animating_ = false;
      say("still");
    } else if (verb == "state") {
      report_state();
    } else if (verb == "pixel") {
      int x = 0;
      int y = 0;
      words >> x >> y;
      // Read back from the screen itself, not from this client's copy.
      XImage* shot =
          XGetImage(display_, XDefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%06lx",
                    shot != nullptr ? XGetPixel(shot, 0, 0) & 0xffffff : 0);
      if (shot != nullptr) {
        XDestroyImage(shot);
      }
      say(std::string("pixel ") + hex);
    } else if (verb == "monitors") {
      say("monitors " + std::to_string(split_monitors()));
    } else if (verb == "focus") {
      XRaiseWindow(display_, window_);
      XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
      XSync(display_, False);
      say("focused");
    } else if (verb == "lower" || verb == "raise") {
      // A page drawn without compositing is painted, and so can be
      // photographed, only where its window shows.
      if (verb == "lower") {
        XLowerWindow(display_, window_);
      } else {
        XRaiseWindow(display_, window_);
      }
      XSync(display_, False);
      say(verb == "lower" ? "lowered" : "raised");
    } else if (verb == "quit") {
      return false;
    } else if (verb != "animate") {
      say("unknown " + verb);
    }
    XFlush(display_);
    return true;
  }

  // The keyboard mapping, fetched now rather than when a key is looked up:
  // Xlib's own lookup fetches a changed mapping lazily, at the first lookup
  // after the MappingNotify, and so can name a key by a mapping made after
  // the key was pressed, or by none when its copy is stale.
  void load_keymap() {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    keymap_min_ = min;
    keymap_per_ = syms != nullptr ? per : 0;
    keymap_.assign(syms, syms + (syms != nullptr ? (max - min + 1) * per : 0));
    if (syms != nullptr) {
      XFree(syms);
    }
  }

  // The keysym of a key by the core protocol's rules for the first group:
  // Shift picks the second keysym, Lock (as Caps Lock) the upper case; a
  // group with one keysym holds its lower and upper case.
  KeySym keysym_of(unsigned keycode, unsigned state) const {
    const long index = (static_cast<long>(keycode) - keymap_min_) * keymap_per_;
    if (keymap_per_ == 0 || index < 0 || index >= static_cast<long>(keymap_.size())) {
      return NoSymbol;
    }
    const KeySym* group = &keymap_[static_cast<std::size_t>(index)];
    KeySym first = group[0];
    KeySym second = keymap_per_ > 1 ? group[1] : NoSymbol;
    if (second == NoSymbol) {
      KeySym lower = NoSymbol;
      KeySym upper = NoSymbol;
      XConvertCase(first, &lower, &upper);
      first = lower;
      second = upper;
    }
    KeySym chosen = (state & ShiftMask) != 0 ? second : first;
    if ((state & LockMask) != 0) {
      KeySym lower = NoSymbol;
      KeySym upper = NoSymbol;
      XConvertCase(chosen, &lower, &upper);
      chosen = upper;
    }
    return chosen;
  }

  void handle_event() {
    XEvent event{};
    XNextEvent(display_, &event);
    if (event.type == xkb_event_) {
      if (reinterpret_cast<const XkbEvent&>(event).any.xkb_type == XkbMapNotify) {
        load_keymap();
      }
      return;
    }
    switch (event.type) {
      case MapNotify:
        if (!mapped_) {
          mapped_ = true;
          XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
          XSync(display_, False);
          say("ready " + std::to_string(width_) + " " + std::to_string(height_));
        }
        break;
      case Expose:
        put(event.xexpose.x, event.xexpose.y, event.xexpose.width, event.xexpose.height);
        break;
      case MappingNotify:
        if (event.xmapping.request == MappingKeyboard) {
          load_keymap();
        }
        break;
      case KeyPress:
      case KeyRelease: {
        // The keysym as the mapping stood when the key's MappingNotify was
        // handled, so that a key that the injector mapped on the fly for a
        // character is reported as that character.
        const KeySym keysym = keysym_of(event.xkey.keycode, event.xkey.state);
        say(std::string("key ") + (event.type == KeyPress ? "down " : "up ") +
            std::to_string(event.xkey.keycode) + " " + std::to_string(keysym));
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        say(std::string("button ") + (event.type == ButtonPress ? "down " : "up ") +
            std::to_string(event.xbutton.button) + " " + std::to_string(event.xbutton.x) + " " +
            std::to_string(event.xbutton.y));
        break;
      default:
        break;
    }
  }

  Display* display_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
  Window window_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  bool mapped_ = false;
  bool animating_ = false;
  int step_ = 0;
  std::int64_t last_tick_ = 0;
  std::string pending_;
  int xkb_event_ = -1;  // the XKB extension's event type
  int keymap_min_ = 0;
  int keymap_per_ = 0;
  std::vector<KeySym> keymap_;  // keymap_per_ keysyms per keycode from keymap_min_
};

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("xprobe: cannot open the display\n", stderr);
    return 1;
  }
  int status = 0;
  {
    Probe probe(display);
    status = probe.run();
  }
  XCloseDisplay(display);
  return status;
}
