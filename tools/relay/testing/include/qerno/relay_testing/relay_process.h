// qerno-relay as a child process on a free loopback port, for tests and
// benchmarks that need the real program. The child is stopped when the
// object goes (SIGTERM on POSIX, termination on Windows), and ends by itself
// if this process dies first.
//
// Not thread-safe; one object per relay.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <string>

namespace qerno::relay_testing {

class RelayProcess {
 public:
  struct Options {
    std::string binary;                  // path of the qerno-relay program
    std::string listen = "127.0.0.1:0";  // port 0: the relay picks one
    bool quiet = false;                  // throw the relay's event log away
  };

  // Starts the relay and waits for its first line, which says where it
  // listens. When the start fails, address() is empty.
  explicit RelayProcess(Options options);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "qerno-relay listening on 127.0.0.1:<port>", or empty.
  const std::string& first_line() const { return first_line_; }
  // "127.0.0.1:<port>", or empty when the relay did not start.
  std::string address() const;

 private:
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs
  void* job_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
  std::string first_line_;
};

}  // namespace qerno::relay_testing
