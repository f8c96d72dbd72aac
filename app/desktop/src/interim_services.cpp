#include "qerno/desktop/interim_services.h"

#include "qerno/desktop/viewer_events.h"
#include "qerno/proto/names.h"
#include "qerno/relay/client.h"
#include "qerno/runtime/transport.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kInvalidId = "Geçersiz ID.";
constexpr std::string_view kNotListed = "Bu bilgisayar listede yok.";
constexpr std::string_view kNoAccounts = "account features are not available in this build";
constexpr std::string_view kNoSharing = "sharing is not available in this build";
constexpr std::string_view kNoViewing = "viewing is not available in this build";

std::expected<void, std::string> unlisted(std::uint32_t id) {
  if (id < proto::kMinHostId || id > proto::kMaxHostId) {
    return std::unexpected(std::string(kInvalidId));
  }
  return std::unexpected(std::string(kNotListed));
}

class UnstartableSession final : public ViewerSession {
 public:
  explicit UnstartableSession(session::SecureChannel channel) : channel_(std::move(channel)) {}
  void start(shell::App& app, std::shared_ptr<ViewerLink> link,
             std::shared_ptr<shell::FrameChannel>, std::uint32_t,
             std::optional<std::string>) override {
    channel_.reset();
    finish_viewer_connection(app, link, std::string(kNoViewing));
  }

 private:
  std::optional<session::SecureChannel> channel_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> InterimCredentials::read(
    std::string_view entry) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(entry);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::expected<void, std::string> InterimCredentials::write(std::string_view entry,
                                                           std::string_view text) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(entry), std::string(text));
  return {};
}

std::expected<void, std::string> InterimCredentials::remove(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(entry); found != entries_.end()) {
    entries_.erase(found);
  }
  return {};
}

std::expected<nlohmann::json, std::string> InterimSavedComputers::list() {
  return nlohmann::json::array();
}
std::expected<void, std::string> InterimSavedComputers::set_favorite(std::uint32_t id, bool) {
  return unlisted(id);
}
std::expected<void, std::string> InterimSavedComputers::set_nickname(std::uint32_t id,
                                                                     std::string_view) {
  return unlisted(id);
}
std::expected<void, std::string> InterimSavedComputers::forget_password(std::uint32_t id) {
  return unlisted(id);
}
std::expected<void, std::string> InterimSavedComputers::remove(std::uint32_t id) {
  if (auto checked = unlisted(id); checked.error() == kInvalidId) {
    return checked;
  }
  return {};
}
std::expected<void, std::string> InterimSavedComputers::clear_saved_password(std::uint32_t id) {
  return unlisted(id);
}
void InterimSavedComputers::remember(shell::App&, std::uint32_t, const proto::HostInfo&,
                                     std::optional<std::string>) {}

std::expected<void, std::string> InterimAccount::set_device_name(std::string_view name) {
  auto cleaned = proto::clean_name(name);
  std::lock_guard lock(mutex_);
  device_name_ = cleaned.empty() ? default_device_name() : std::move(cleaned);
  return {};
}
void InterimAccount::start_periodic_refresh(std::function<bool()>) {}
void InterimAccount::sharing_started() {}
void InterimAccount::account_rejected() {}
boost::asio::awaitable<std::expected<void, std::string>> InterimAccount::update_device_name(
    std::string name, bool) {
  co_return set_device_name(name);
}
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> InterimAccount::status() {
  co_return nlohmann::json{{"signedIn", false}};
}
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> InterimAccount::sign_in(
    std::string, std::string, std::string) {
  co_return std::unexpected(std::string(kNoAccounts));
}
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> InterimAccount::sign_up(
    std::string, std::string, std::string, bool) {
  co_return std::unexpected(std::string(kNoAccounts));
}
boost::asio::awaitable<std::expected<void, std::string>> InterimAccount::sign_out() {
  co_return std::expected<void, std::string>{};
}
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> InterimAccount::devices(
    std::string) {
  co_return std::unexpected(std::string(kNoAccounts));
}
std::string InterimAccount::device_name() const {
  std::lock_guard lock(mutex_);
  return device_name_;
}

std::expected<void, std::string> InterimSharing::start(shell::App&, AccountService&, SharingRun) {
  return std::unexpected(std::string(kNoSharing));
}

boost::asio::awaitable<std::expected<std::unique_ptr<ViewerSession>, DialError>>
RelayViewerConnector::dial(std::string relay, std::uint32_t host_id, session::Secret secret) {
  auto connection = co_await relay::connect_relay(std::move(relay));
  if (!connection) {
    co_return std::unexpected(DialError(connection.error()));
  }
  auto ticket = co_await relay::reach_host(*connection, host_id);
  if (!ticket) {
    co_return std::unexpected(DialError(ticket.error()));
  }
  auto transport = runtime::make_tcp_transport(std::move(*connection));
  auto channel =
      co_await session::establish(std::move(transport), host_id, *ticket, std::move(secret));
  if (!channel) {
    co_return std::unexpected(DialError(channel.error()));
  }
  co_return std::make_unique<UnstartableSession>(std::move(*channel));
}

}  // namespace qerno::desktop
