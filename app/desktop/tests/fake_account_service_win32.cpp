// The fake account service asked of fake_account_spawner.py, which runs this
// test program: a Windows program under Wine cannot fork it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_account_service.h"

namespace qerno::desktop_testing {
namespace {

// Winsock for this program's own sockets (counted: Asio's start-up is apart).
class Winsock {
 public:
  Winsock() { ok_ = ::WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~Winsock() {
    if (ok_) {
      ::WSACleanup();
    }
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;

 private:
  WSADATA data_{};
  bool ok_ = false;
};

const Winsock& winsock() {
  static const Winsock started;
  return started;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// "127.0.0.1:PORT" from the spawner; 0 when it is not there.
std::uint16_t spawner_port() {
  const char* value = std::getenv("QERNO_FAKE_ACCOUNT_SPAWNER");
  if (value == nullptr) {
    return 0;
  }
  const std::string_view text(value);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::atoi(value + colon + 1));
}

}  // namespace

FakeAccountService::FakeAccountService(bool plain) {
  static_cast<void>(winsock());
  const std::uint16_t spawner = spawner_port();
  if (spawner == 0) {
    return;
  }
  const SOCKET control = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (control == INVALID_SOCKET) {
    return;
  }
  child_ = static_cast<std::intptr_t>(control);
  const sockaddr_in address = loopback(spawner);
  if (::connect(control, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return;
  }
  const std::string request = plain ? "start plain\n" : "start\n";
  if (::send(control, request.data(), static_cast<int>(request.size()), 0) !=
      static_cast<int>(request.size())) {
    return;
  }
  // "port N dir PATH"
  std::string line;
  char c = 0;
  while (::recv(control, &c, 1, 0) == 1 && c != '\n') {
    line += c;
  }
  const auto dir_at = line.find(" dir ");
  if (!line.starts_with("port ") || dir_at == std::string::npos) {
    return;
  }
  dir_ = line.substr(dir_at + 5);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5, dir_at - 5)));
}

FakeAccountService::~FakeAccountService() {
  // The spawner stops the service and removes its folder.
  if (child_ != -1) {
    ::closesocket(static_cast<SOCKET>(child_));
  }
}

std::uint16_t closed_port() {
  static_cast<void>(winsock());
  const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (probe == INVALID_SOCKET) {
    return 0;
  }
  sockaddr_in address = loopback(0);
  int length = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::closesocket(probe);
  return port;
}

bool platform_verifies_certificates_by_itself() {
  // Wine's ntdll names its version; Windows' has no such export.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

}  // namespace qerno::desktop_testing
