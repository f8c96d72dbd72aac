// The fake account service as a forked child of the test program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "fake_account_service.h"

namespace qerno::desktop_testing {

// Forks the service and blocks until it has written its first line to the pipe, or has ended. Any
// failure leaves port_ at 0.
FakeAccountService::FakeAccountService(bool plain) {
  own_folder_ = std::make_unique<runtime_testing::TestFolder>("qerno-account");
  dir_ = own_folder_->path();
  std::array<int, 2> out{};
  if (pipe(out.data()) != 0) {
    return;
  }
  // Named strings, since execv takes writable char pointers; built before the fork, so the child
  // needs no allocation.
  std::string python = QERNO_PYTHON;
  std::string script = QERNO_FAKE_ACCOUNT_SERVICE;
  std::string dir = dir_.string();
  std::string plain_flag = "--plain";
  const pid_t pid = fork();
  child_ = pid;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // Without the flag the fourth entry is null and already ends the list.
    std::array<char*, 5> argv{python.data(), script.data(), dir.data(),
                              plain ? plain_flag.data() : nullptr, nullptr};
    execv(python.c_str(), argv.data());
    // Ends the child without running the test program's exit handlers.
    _exit(127);
  }
  // With this end left open, the read below would never see the end of the stream if the child
  // died silently.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return;
  }
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close(out[0]);
  // "port 8443" gives 8443.
  if (line.starts_with("port ")) {
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
}

FakeAccountService::~FakeAccountService() {
  if (child_ > 0) {
    kill(static_cast<pid_t>(child_), SIGTERM);
    int status = 0;
    // Reaps the child before the members, own_folder_ among them, are destroyed.
    waitpid(static_cast<pid_t>(child_), &status, 0);
  }
}

std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  // Port 0 lets the system choose; getsockname tells which port it took.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool platform_verifies_certificates_by_itself() {
  return true;
}

}  // namespace qerno::desktop_testing
