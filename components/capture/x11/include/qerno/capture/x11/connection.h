// One connection to an X server, shared by the X11 capture and input layers.
//
// X protocol errors never reach Xlib's default handler (which ends the
// process): requests run inside guarded(), which catches the errors of this
// connection and returns the first one as a value. A connection that breaks
// (the server goes away) is marked lost instead of ending the process;
// every later call fails with kConnectionLost.
//
// Not thread-safe: one thread at a time per connection. Connections on
// different threads are independent; guarded() serialises error catching
// across them, since Xlib's error handler is one per process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace qerno::capture::x11 {

inline constexpr std::string_view kConnectionLost = "the connection to the X server was lost";

class Connection {
 public:
  // `name` as in $DISPLAY (":1"); empty means $DISPLAY itself.
  static std::expected<Connection, std::string> open(const std::string& name);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;

  _XDisplay* display() const;
  bool lost() const;

  // Runs `requests`, waits until the server has handled them and returns
  // the first X error they caused, as its text.
  std::expected<void, std::string> guarded(const std::function<void(_XDisplay*)>& requests);
  // As guarded(), for requests whose last one waits for the server's reply
  // (XShmGetImage, XRRGetMonitors): the server answers in order, so once
  // that reply is in every error of them is too, and the extra round trip
  // of a sync is saved. Calls that send nothing needing an answer must use
  // guarded().
  std::expected<void, std::string> replied(const std::function<void(_XDisplay*)>& requests);

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::expected<void, std::string> run(const std::function<void(_XDisplay*)>& requests, bool sync);
  std::unique_ptr<State> state_;
};

// One monitor as RandR lists it, in root-window coordinates.
struct RootMonitor {
  unsigned long name = 0;  // the atom naming it; stable while the layout is
  bool primary = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned long> outputs;
};

// The active monitors in the server's order (RandR 1.5). Without RandR 1.5
// the whole root window is one primary monitor with name 0.
std::expected<std::vector<RootMonitor>, std::string> list_root_monitors(Connection& connection);

// Where the desktop's 0,0 lies on the root window: the primary monitor's
// top-left corner, or the root's own when no monitor is primary.
struct Origin {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
Origin desktop_origin(const std::vector<RootMonitor>& monitors);

}  // namespace qerno::capture::x11
