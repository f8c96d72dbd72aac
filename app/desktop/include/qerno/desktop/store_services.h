// The credential store and the saved computers as the commands see them:
// Credentials over a CredentialBackend (the Secret Service in the program,
// the in-memory fake in tests) and SavedComputers over the ComputerStore of
// "computers.json" with the saved-computer operations of saved_computer_edits.h.
//
// Failures are the stores' own Turkish texts, passed on unchanged. Safe from
// several threads: the backends are, and the computers sit behind one lock.
#pragma once

#include <filesystem>
#include <memory>

#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/saved_computer_edits.h"
#include "qerno/desktop/services.h"

namespace qerno::desktop {

class StoreCredentials final : public Credentials {
 public:
  explicit StoreCredentials(std::shared_ptr<CredentialBackend> backend)
      : backend_(std::move(backend)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view entry) override;
  std::expected<void, std::string> write(std::string_view entry, std::string_view text) override;
  std::expected<void, std::string> remove(std::string_view entry) override;

 private:
  std::shared_ptr<CredentialBackend> backend_;
};

class StoreSavedComputers final : public SavedComputers {
 public:
  StoreSavedComputers(ComputerStore store, std::shared_ptr<CredentialBackend> credentials)
      : computers_(std::move(store)), credentials_(std::move(credentials)) {}

  // The store of "computers.json" in `data_dir` (an unreadable file gives
  // an empty list; ComputerStore::load logs why).
  static std::shared_ptr<StoreSavedComputers> load(const std::filesystem::path& data_dir,
                                                   std::shared_ptr<CredentialBackend> credentials);

  std::expected<nlohmann::json, std::string> list() override;
  std::expected<void, std::string> set_favorite(std::uint32_t id, bool favorite) override;
  std::expected<void, std::string> set_nickname(std::uint32_t id,
                                                std::string_view nickname) override;
  std::expected<void, std::string> forget_password(std::uint32_t id) override;
  std::expected<void, std::string> remove(std::uint32_t id) override;
  std::expected<void, std::string> clear_saved_password(std::uint32_t id) override;
  // remember_computer, which emits "computers-changed" through `app`.
  void remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                std::optional<std::string_view> password) override;

 private:
  SharedComputers computers_;
  std::shared_ptr<CredentialBackend> credentials_;
};

}  // namespace qerno::desktop
