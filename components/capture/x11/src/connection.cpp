#include "qerno/capture/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qerno::capture::x11 {

namespace {

constexpr int kRandrMonitorsMajor = 1;
constexpr int kRandrMonitorsMinor = 5;
constexpr std::size_t kErrorTextBytes = 256;

// The catch in progress: Xlib has one error handler and one I/O error
// handler per process, so one catch runs at a time and errors of other
// connections pass on to the handlers that were there before.
struct Catch {
  Display* display = nullptr;
  std::atomic<bool>* lost = nullptr;
  std::optional<std::string> error;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
};
std::mutex catch_mutex;
std::atomic<Catch*> current_catch{nullptr};

int on_x_error(Display* display, XErrorEvent* event) {
  Catch* c = current_catch.load();
  if (c != nullptr && c->display == display) {
    if (!c->error) {
      std::array<char, kErrorTextBytes> text{};
      XGetErrorText(display, event->error_code, text.data(), static_cast<int>(text.size()));
      c->error = std::string(text.data()) + " (request " +
                 std::to_string(static_cast<int>(event->request_code)) + "." +
                 std::to_string(static_cast<int>(event->minor_code)) + ")";
    }
    return 0;
  }
  if (c != nullptr && c->previous != nullptr) {
    return c->previous(display, event);
  }
  return 0;
}

// Xlib's default I/O error handler ends the process; for a connection of
// ours, returning marks it lost and lets the request in flight fail.
int on_io_error(Display* display) {
  Catch* c = current_catch.load();
  if (c != nullptr && c->display == display) {
    c->lost->store(true);
    return 0;
  }
  if (c != nullptr && c->previous_io != nullptr) {
    return c->previous_io(display);
  }
  return 0;
}

// Installs the catching handlers for one connection while it lives.
class CatchScope {
 public:
  CatchScope(Display* display, std::atomic<bool>* lost) : lock_(catch_mutex) {
    catch_.display = display;
    catch_.lost = lost;
    catch_.previous = XSetErrorHandler(on_x_error);
    catch_.previous_io = XSetIOErrorHandler(on_io_error);
    current_catch.store(&catch_);
  }
  ~CatchScope() {
    current_catch.store(nullptr);
    XSetIOErrorHandler(catch_.previous_io);
    XSetErrorHandler(catch_.previous);
  }
  CatchScope(const CatchScope&) = delete;
  CatchScope& operator=(const CatchScope&) = delete;

  std::optional<std::string>& error() { return catch_.error; }

 private:
  std::lock_guard<std::mutex> lock_;
  Catch catch_;
};

}  // namespace

struct Connection::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};
};

namespace {

// Called by Xlib instead of exit() when the connection breaks.
void on_connection_lost(Display*, void* state) {
  static_cast<std::atomic<bool>*>(state)->store(true);
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection::~Connection() {
  if (state_ && state_->display != nullptr) {
    CatchScope scope(state_->display, &state_->lost);
    XCloseDisplay(state_->display);
  }
}

std::expected<Connection, std::string> Connection::open(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return std::unexpected("cannot open X display \"" + std::string(XDisplayName(name.c_str())) +
                           "\"");
  }
  auto state = std::make_unique<State>();
  state->display = display;
  XSetIOErrorExitHandler(display, on_connection_lost, &state->lost);
  return Connection(std::move(state));
}

Display* Connection::display() const {
  return state_->display;
}

bool Connection::lost() const {
  return state_->lost.load();
}

std::expected<void, std::string> Connection::guarded(
    const std::function<void(Display*)>& requests) {
  return run(requests, true);
}

std::expected<void, std::string> Connection::replied(
    const std::function<void(Display*)>& requests) {
  return run(requests, false);
}

std::expected<void, std::string> Connection::run(const std::function<void(Display*)>& requests,
                                                 bool sync) {
  if (lost()) {
    return std::unexpected(std::string(kConnectionLost));
  }
  CatchScope scope(state_->display, &state_->lost);
  requests(state_->display);
  if (sync) {
    XSync(state_->display, False);
  }
  if (lost()) {
    return std::unexpected(std::string(kConnectionLost));
  }
  if (scope.error()) {
    return std::unexpected(std::move(*scope.error()));
  }
  return {};
}

std::expected<std::vector<RootMonitor>, std::string> list_root_monitors(Connection& connection) {
  std::vector<RootMonitor> monitors;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  bool has_monitors = false;
  // Every request here waits for its reply: the listing, and the extension
  // queries (asked once per connection, later answered from Xlib's cache).
  auto listed = connection.replied([&](Display* display) {
    const Window root = DefaultRootWindow(display);
    has_monitors = XRRQueryExtension(display, &event_base, &error_base) != 0 &&
                   XRRQueryVersion(display, &major, &minor) != 0 &&
                   (major > kRandrMonitorsMajor ||
                    (major == kRandrMonitorsMajor && minor >= kRandrMonitorsMinor));
    if (!has_monitors) {
      const Screen* screen = DefaultScreenOfDisplay(display);
      monitors.push_back({0,
                          true,
                          0,
                          0,
                          static_cast<std::uint32_t>(WidthOfScreen(screen)),
                          static_cast<std::uint32_t>(HeightOfScreen(screen)),
                          {}});
      return;
    }
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; infos != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = infos[i];
      RootMonitor monitor{m.name,
                          m.primary != 0,
                          m.x,
                          m.y,
                          static_cast<std::uint32_t>(m.width),
                          static_cast<std::uint32_t>(m.height),
                          {}};
      for (int o = 0; o < m.noutput; ++o) {
        monitor.outputs.push_back(m.outputs[o]);
      }
      monitors.push_back(std::move(monitor));
    }
    if (infos != nullptr) {
      XRRFreeMonitors(infos);
    }
  });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return monitors;
}

Origin desktop_origin(const std::vector<RootMonitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) {
      return {m.x, m.y};
    }
  }
  return {};
}

}  // namespace qerno::capture::x11
