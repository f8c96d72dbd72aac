// A private X server (Xvfb) as a child process, for tests and benchmarks of
// the X11 layers. It picks a free display number itself (-displayfd), keeps
// its state between clients (-noreset), and is stopped with SIGTERM when the
// object goes; it also ends by itself if this process dies first.
//
// Not thread-safe; one object per server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qerno::capture_testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `geometry` (width x height x depth) and
  // waits until it accepts clients. When the start fails, display() is
  // empty and error() says why.
  explicit Xvfb(const std::string& geometry = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", or empty when the server did not start.
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

  // Runs a program (looked up in PATH) against this server and waits for
  // it; true when it exited with status 0.
  bool run(const std::vector<std::string>& argv) const;

  // Stops the server now (a test of a display that goes away).
  void stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// Replaces the server's monitors by two: "LEFT" (800 x 600 at the root's
// 0,0) and the primary "RIGHT" (1120 x 1080 right of it). The server lists
// the primary first.
bool make_two_monitors(const Xvfb& server);

}  // namespace qerno::capture_testing
