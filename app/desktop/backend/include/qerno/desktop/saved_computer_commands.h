// The saved computers as the commands see them: SavedComputers over the
// ComputerStore of "computers.json" with the saved-computer operations of
// saved_computer_edits.h, and remembered passwords in a CredentialStore (the
// Secret Service in the program, the in-memory fake in tests).
//
// Failures are SavedComputerError, whose message() the commands pass on
// unchanged. Safe from several threads: the credential stores are, and the
// computers sit behind one lock.
#pragma once

#include <filesystem>
#include <memory>

#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/saved_computer_edits.h"
#include "qerno/desktop/services.h"

namespace qerno::desktop {

class SavedComputerCommands final : public SavedComputers {
 public:
  SavedComputerCommands(ComputerStore store, std::shared_ptr<CredentialStore> credentials)
      : computers_(std::move(store)), credentials_(std::move(credentials)) {}

  // The store of "computers.json" in `data_dir` (an unreadable file gives
  // an empty list; ComputerStore::load logs why).
  static std::shared_ptr<SavedComputerCommands> load(const std::filesystem::path& data_dir,
                                                     std::shared_ptr<CredentialStore> credentials);

  std::expected<nlohmann::json, SavedComputerError> list() override;
  std::expected<void, SavedComputerError> set_favorite(std::uint32_t id, bool favorite) override;
  std::expected<void, SavedComputerError> set_nickname(std::uint32_t id,
                                                       std::string_view nickname) override;
  std::expected<void, SavedComputerError> forget_password(std::uint32_t id) override;
  std::expected<void, SavedComputerError> remove(std::uint32_t id) override;
  std::expected<void, SavedComputerError> clear_saved_password(std::uint32_t id) override;
  // remember_computer, which emits "computers-changed" through `app`.
  void remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                std::optional<std::string_view> password) override;

 private:
  SharedComputerStore computers_;
  std::shared_ptr<CredentialStore> credentials_;
};

}  // namespace qerno::desktop
