// The fake account service (fake_account_service.py) on a free loopback port,
// steered through files in a temporary folder: the replies to give, the log
// of requests received, the release of a held reply. It is stopped when the
// object goes. Not thread-safe.
//
// POSIX: a child process of the test program, which ends by itself if this
// process dies first. Windows: started for the program by
// fake_account_spawner.py, which runs the test program; the service lives
// while the object holds its connection to the spawner.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop_testing {

class FakeAccountService {
 public:
  // HTTPS with a certificate for "localhost" from a test authority, or plain
  // HTTP. port() is 0 when the start failed.
  explicit FakeAccountService(bool plain = false);
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  std::uint16_t port() const { return port_; }
  // The test authority's certificate (HTTPS only).
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // The replies for the next requests (see the script); clears the log and
  // any release.
  void set_replies(const nlohmann::json& replies);
  void set_reply(const nlohmann::json& reply) { set_replies(nlohmann::json::array({reply})); }
  // Lets a held reply go.
  void release();
  // Waits until `count` requests have arrived since the replies were set;
  // false when that did not happen within `limit`.
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the client of a held reply has closed its connection;
  // false when that did not happen within `limit`.
  bool wait_client_gone(std::chrono::milliseconds limit) const;
  // The requests received since the replies were last set.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path dir_;
  // POSIX: the service's folder (dir_), removed after the child has stopped;
  // Windows: none, the spawner makes and removes it.
  std::unique_ptr<runtime_testing::TestFolder> own_folder_;
  // POSIX: the child's process ID; Windows: the socket to the spawner.
  std::intptr_t child_ = -1;
  std::uint16_t port_ = 0;
};

// A port on which nothing listens (bound by the OS, then closed).
std::uint16_t closed_port();

// Whether the system's TLS layer checks a server's certificate against the
// system's authorities when no file of authorities is given. Not so under
// Wine, whose Schannel leaves that check to Windows' certificate services
// and lets every chain pass (given a file, the client checks the chain
// itself, and that works there).
bool platform_verifies_certificates_by_itself();

}  // namespace qerno::desktop_testing
