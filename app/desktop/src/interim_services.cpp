#include "qerno/desktop/interim_services.h"

#include "qerno/peer/device_name.h"
#include "qerno/proto/names.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kNoAccounts = "account features are not available in this build";

}  // namespace

std::expected<void, std::string> InterimAccount::set_device_name(std::string_view name) {
  auto cleaned = proto::clean_name(name);
  std::lock_guard lock(mutex_);
  device_name_ = cleaned.empty() ? peer::default_device_name() : std::move(cleaned);
  return {};
}
void InterimAccount::start_periodic_refresh(std::function<bool()>) {}
void InterimAccount::sharing_started() {}
void InterimAccount::account_rejected() {}
peer::AccountLinkReceiver InterimAccount::account_link() {
  return link_.subscribe();
}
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

}  // namespace qerno::desktop
