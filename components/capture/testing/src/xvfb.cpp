/*
 * Forks an X server as a child, learns its display number through a pipe, and runs helper programs
 * against it. The constructor blocks until the number arrives or the start fails; run() then hands
 * that number to a second child in DISPLAY, and make_two_monitors() is built on run(). An empty
 * display_ marks a failed start, a positive pid_ a child still to be reaped.
 */
#include "qerno/capture_testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

namespace qerno::capture_testing {

namespace {

constexpr int kStartLimitMs = 20000;

// The pointers lead into `args`, which must stay alive and unchanged until the exec; the closing
// null ends the list for execvp.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) {
    out.push_back(a.data());
  }
  out.push_back(nullptr);
  return out;
}

void quiet_stdio() {
  const int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

}  // namespace

Xvfb::Xvfb(const std::string& geometry) {
  std::array<int, 2> ready{};
  if (pipe(ready.data()) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The setting survives the exec, so it still holds once the child has become Xvfb.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    quiet_stdio();
    close(ready[0]);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(ready[1]),
                                     "-screen",   "0",          geometry,
                                     "-nolisten", "tcp",        "-noreset"};
    auto argv = c_argv(args);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // With the parent's write end closed, a server that dies leaves no writer, so read() returns 0
  // at once instead of the wait running to the limit.
  close(ready[1]);
  if (pid_ < 0) {
    close(ready[0]);
    error_ = "fork failed";
    return;
  }
  // The server writes its display number and a line feed once it listens.
  std::string number;
  // One deadline covers the whole number, not each byte of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{ready[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "Xvfb did not start in time";
      break;
    }
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
      error_ = "Xvfb ended before it listened (is it installed?)";
      break;
    }
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  close(ready[0]);
  if (display_.empty()) {
    stop();
  }
}

Xvfb::~Xvfb() {
  stop();
}

void Xvfb::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes a second call do nothing, so the destructor after an explicit stop() does not signal a
    // process id that may have been reused.
    pid_ = -1;
  }
}

bool Xvfb::run(const std::vector<std::string>& argv) const {
  if (display_.empty() || argv.empty()) {
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    quiet_stdio();
    setenv("DISPLAY", display_.c_str(), 1);
    std::vector<std::string> args = argv;
    auto c = c_argv(args);
    execvp(c[0], c.data());
    _exit(127);
  }
  if (child < 0) {
    return false;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_two_monitors(const Xvfb& server) {
  // Sizes are pixels/millimetres, then the offset: 1120 pixels from x = 800 end at 1920, the
  // default screen's width. The asterisk marks the primary.
  return server.run({"xrandr", "--setmonitor", "LEFT", "800/200x600/150+0+0", "none"}) &&
         server.run({"xrandr", "--setmonitor", "*RIGHT", "1120/300x1080/200+800+0", "screen"});
}

}  // namespace qerno::capture_testing
