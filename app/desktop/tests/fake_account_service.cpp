#include "fake_account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qerno::desktop_testing {

FakeAccountService::FakeAccountService(bool plain) {
  std::array<int, 2> out{};
  if (pipe(out.data()) != 0) {
    return;
  }
  std::string python = QERNO_PYTHON;
  std::string script = QERNO_FAKE_ACCOUNT_SERVICE;
  std::string dir = dir_.path().string();
  std::string plain_flag = "--plain";
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::array<char*, 5> argv{python.data(), script.data(), dir.data(),
                              plain ? plain_flag.data() : nullptr, nullptr};
    execv(python.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close(out[0]);
  if (line.starts_with("port ")) {
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
}

FakeAccountService::~FakeAccountService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void FakeAccountService::set_replies(const nlohmann::json& replies) {
  std::filesystem::remove(dir_ / "requests.jsonl");
  std::filesystem::remove(dir_ / "release");
  std::filesystem::remove(dir_ / "gone");
  std::ofstream(dir_ / "replies.json") << replies.dump();
}

namespace {

// Waits for another process's event, not for a timer: looks every few
// milliseconds until `done` holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += kStep) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(kStep);
  }
  return done();
}

}  // namespace

bool FakeAccountService::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return requests().size() >= count; }, limit);
}

bool FakeAccountService::wait_client_gone(std::chrono::milliseconds limit) const {
  return wait_until([&] { return std::filesystem::exists(dir_ / "gone"); }, limit);
}

void FakeAccountService::release() {
  std::ofstream(dir_ / "release") << "go";
}

std::vector<nlohmann::json> FakeAccountService::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace qerno::desktop_testing
