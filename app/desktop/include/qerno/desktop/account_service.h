// The account commands over the signed-in session (account.h): the one
// Account of the process and the context its operations run in. The
// periodic assertion refresh starts when the setup hook asks for it; every
// other task starts on the backend's runtime. Safe from several threads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "qerno/desktop/account.h"
#include "qerno/desktop/services.h"
#include "qerno/runtime/runtime.h"

namespace qerno::desktop {

class SigninAccount final : public AccountService {
 public:
  // `runtime` and `clock` must outlive every task started here.
  SigninAccount(std::shared_ptr<Account> account, runtime::Runtime& runtime, runtime::Clock& clock,
                std::filesystem::path data_folder);

  std::expected<void, std::string> set_device_name(std::string_view name) override;
  void start_periodic_refresh(std::function<bool()> sharing) override;
  void sharing_started() override;
  void account_rejected() override;
  peer::AccountLinkReceiver account_link() override;
  boost::asio::awaitable<std::expected<void, std::string>> update_device_name(
      std::string name, bool sharing) override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> status() override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sign_in(
      std::string base, std::string username, std::string password) override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sign_up(
      std::string base, std::string username, std::string password, bool acknowledge) override;
  boost::asio::awaitable<std::expected<void, std::string>> sign_out() override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> devices(
      std::string relay) override;

 private:
  AccountContext context() const;

  std::shared_ptr<Account> account_;
  AccountTransport transport_;
  mutable std::mutex mutex_;
  AccountContext context_;  // is_sharing is set by start_periodic_refresh
};

}  // namespace qerno::desktop
