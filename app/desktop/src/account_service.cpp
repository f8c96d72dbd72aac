#include "qerno/desktop/account_service.h"

namespace qerno::desktop {
namespace {

std::expected<nlohmann::json, std::string> as_json(
    std::expected<AccountStatus, std::string> status) {
  if (!status) {
    return std::unexpected(std::move(status.error()));
  }
  return status->to_json();
}

}  // namespace

SigninAccount::SigninAccount(std::shared_ptr<Account> account, runtime::Runtime& runtime,
                             runtime::Clock& clock, std::filesystem::path data_folder)
    : account_(std::move(account)), transport_{clock, runtime.blocking()} {
  context_.account = account_;
  context_.transport = &transport_;
  context_.clock = &clock;
  context_.unix_now = system_unix_seconds;
  context_.data_folder = std::move(data_folder);
  context_.spawn = [&runtime](boost::asio::awaitable<void> task) {
    runtime.spawn(std::move(task));
  };
}

AccountContext SigninAccount::context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

std::expected<void, std::string> SigninAccount::set_device_name(std::string_view name) {
  return account_->set_device_name(name);
}

void SigninAccount::start_periodic_refresh(std::function<bool()> sharing) {
  {
    std::lock_guard lock(mutex_);
    context_.is_sharing = std::move(sharing);
  }
  auto ctx = context();
  ctx.spawn(periodic_refresh_task(ctx));
}

void SigninAccount::sharing_started() {
  auto ctx = context();
  ctx.spawn(share_refresh_task(ctx));
}

void SigninAccount::account_rejected() {
  on_account_rejected(context());
}

peer::AccountLinkReceiver SigninAccount::account_link() {
  return account_->subscribe_link();
}

boost::asio::awaitable<std::expected<void, std::string>> SigninAccount::update_device_name(
    std::string name, bool sharing) {
  auto ctx = context();
  co_return co_await desktop::set_device_name(ctx, std::move(name), sharing);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> SigninAccount::status() {
  auto ctx = context();
  auto status = co_await account_status(ctx);
  co_return as_json(std::move(status));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> SigninAccount::sign_in(
    std::string base, std::string username, std::string password) {
  auto ctx = context();
  auto status =
      co_await account_sign_in(ctx, std::move(base), std::move(username), std::move(password));
  co_return as_json(std::move(status));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> SigninAccount::sign_up(
    std::string base, std::string username, std::string password, bool acknowledge) {
  auto ctx = context();
  auto status = co_await account_sign_up(ctx, std::move(base), std::move(username),
                                         std::move(password), acknowledge);
  co_return as_json(std::move(status));
}

boost::asio::awaitable<std::expected<void, std::string>> SigninAccount::sign_out() {
  auto ctx = context();
  co_return co_await account_sign_out(ctx);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> SigninAccount::devices(
    std::string relay) {
  auto ctx = context();
  co_return co_await account_devices(ctx, std::move(relay));
}

}  // namespace qerno::desktop
