// The fake account service's steering, the same on every platform: files in
// its folder (fake_account_service.py). Starting and stopping it is each
// platform's (fake_account_service_posix.cpp, fake_account_service_win32.cpp).
#include <fstream>
#include <thread>

#include "fake_account_service.h"

namespace qerno::desktop_testing {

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

}  // namespace qerno::desktop_testing
