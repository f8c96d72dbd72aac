#include "backend_fakes.h"

#include <fmt/format.h>
#include <sodium.h>

namespace qerno::desktop_testing {

void FakeComputers::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<std::string> FakeComputers::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::expected<nlohmann::json, desktop::SavedComputerError> FakeComputers::list() {
  record("list");
  return nlohmann::json::array({{{"id", 123456789}}});
}
std::expected<void, desktop::SavedComputerError> FakeComputers::set_favorite(std::uint32_t id,
                                                                             bool favorite) {
  record(fmt::format("set_favorite {} {}", id, favorite));
  return {};
}
std::expected<void, desktop::SavedComputerError> FakeComputers::set_nickname(
    std::uint32_t id, std::string_view nickname) {
  record(fmt::format("set_nickname {} {}", id, nickname));
  return std::unexpected(desktop::SavedComputerError::store(
      desktop::StoreError{desktop::StoreError::Kind::NotListed, {}}));
}
std::expected<void, desktop::SavedComputerError> FakeComputers::forget_password(std::uint32_t id) {
  record(fmt::format("forget_password {}", id));
  return {};
}
std::expected<void, desktop::SavedComputerError> FakeComputers::remove(std::uint32_t id) {
  record(fmt::format("remove {}", id));
  return {};
}
std::expected<void, desktop::SavedComputerError> FakeComputers::clear_saved_password(
    std::uint32_t id) {
  record(fmt::format("clear_saved_password {}", id));
  return {};
}
void FakeComputers::remember(shell::App&, std::uint32_t id, const proto::HostInfo& host,
                             std::optional<std::string_view> password) {
  record(fmt::format("remember {} {} {}", id, host.name, password.value_or("-")));
}

void FakeAccount::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<std::string> FakeAccount::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::function<bool()> FakeAccount::sharing_probe() const {
  std::lock_guard lock(mutex_);
  return sharing_;
}
std::expected<void, std::string> FakeAccount::set_device_name(std::string_view name) {
  record(fmt::format("set_device_name {}", name));
  return {};
}
void FakeAccount::start_periodic_refresh(std::function<bool()> sharing) {
  {
    std::lock_guard lock(mutex_);
    sharing_ = std::move(sharing);
  }
  record("start_periodic_refresh");
}
void FakeAccount::sharing_started() {
  record("sharing_started");
}
peer::AccountLinkReceiver FakeAccount::subscribe_link() const {
  return link_.subscribe();
}
void FakeAccount::account_rejected() {
  record("account_rejected");
}
boost::asio::awaitable<std::expected<void, std::string>> FakeAccount::update_device_name(
    std::string name, bool sharing) {
  record(fmt::format("update_device_name {} {}", name, sharing));
  co_return std::expected<void, std::string>{};
}
boost::asio::awaitable<std::expected<desktop::AccountStatus, std::string>> FakeAccount::status() {
  record("status");
  co_return desktop::AccountStatus{};
}
namespace {
// A signed-in answer that carries only the user name.
desktop::AccountStatus signed_in_as(std::string username) {
  desktop::AccountStatus status;
  status.signedIn = true;
  status.username = std::move(username);
  return status;
}
}  // namespace
boost::asio::awaitable<std::expected<desktop::AccountStatus, std::string>> FakeAccount::sign_in(
    std::string base, std::string username, std::string password) {
  sodium_memzero(password.data(), password.size());  // as the account commands do
  record(fmt::format("sign_in {} {}", base, username));
  co_return signed_in_as(username);
}
boost::asio::awaitable<std::expected<desktop::AccountStatus, std::string>> FakeAccount::sign_up(
    std::string base, std::string username, std::string password, bool acknowledge) {
  sodium_memzero(password.data(), password.size());  // as the account commands do
  record(fmt::format("sign_up {} {} {}", base, username, acknowledge));
  if (!acknowledge) {
    co_return std::unexpected(std::string("Devam etmek için bilgilendirmeyi onaylayın."));
  }
  co_return signed_in_as(username);
}
boost::asio::awaitable<std::expected<void, std::string>> FakeAccount::sign_out() {
  record("sign_out");
  co_return std::expected<void, std::string>{};
}
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> FakeAccount::devices(
    std::string relay) {
  record(fmt::format("devices {}", relay));
  co_return nlohmann::json::array();
}

std::expected<void, std::string> FakeSharing::start(shell::App&, desktop::AccountService&,
                                                    desktop::SharingRun run) {
  std::lock_guard lock(mutex_);
  if (auto failure = std::exchange(failure_, std::nullopt)) {
    return std::unexpected(*failure);
  }
  runs_.push_back(std::move(run));
  return {};
}
void FakeSharing::fail_next(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}
std::size_t FakeSharing::started() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

class FakeSession final : public desktop::ViewerSession {
 public:
  explicit FakeSession(FakeConnector& owner) : owner_(owner) {}
  ~FakeSession() override {
    if (!started_) {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.dropped_;
    }
  }
  void start(shell::App&, std::shared_ptr<desktop::ViewerLink> link,
             std::shared_ptr<shell::FrameChannel> frames, std::uint32_t host_id,
             std::optional<session::secret::Typed> password) override {
    started_ = true;
    std::optional<std::string> kept;
    if (password) {
      kept = password->password;
    }
    std::lock_guard lock(owner_.mutex_);
    owner_.started_.push_back({std::move(link), std::move(frames), host_id, std::move(kept)});
  }

 private:
  FakeConnector& owner_;
  bool started_ = false;
};

boost::asio::awaitable<std::expected<std::unique_ptr<desktop::ViewerSession>, desktop::DialError>>
FakeConnector::dial(std::string relay, std::uint32_t host_id, session::Secret secret) {
  std::optional<desktop::DialError> answer;
  std::function<void()> during;
  {
    std::lock_guard lock(mutex_);
    Dial dial{relay, host_id, "", ""};
    if (auto* code = std::get_if<session::secret::PairingCode>(&secret)) {
      dial.mode = "code";
      dial.secret = code->code;
    } else if (auto* typed = std::get_if<session::secret::Typed>(&secret)) {
      dial.mode = "typed";
      dial.secret = typed->password;
    }
    dials_.push_back(std::move(dial));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    during = std::exchange(during_, nullptr);
  }
  if (during) {
    during();
  }
  if (answer) {
    co_return std::unexpected(std::move(*answer));
  }
  co_return std::make_unique<FakeSession>(*this);
}

void FakeConnector::script(desktop::DialError error) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(error));
}
void FakeConnector::during_next_dial(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  during_ = std::move(step);
}
std::vector<FakeConnector::Dial> FakeConnector::dials() const {
  std::lock_guard lock(mutex_);
  return dials_;
}
std::vector<StartedSession> FakeConnector::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}
int FakeConnector::dropped_unstarted() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace qerno::desktop_testing
