/*
 * Joins the saved computer list and the credential store behind one object, so that the commands
 * and a viewer connection work on the same locked list. Most calls hand that shared state to free
 * functions; clearing the saved-password mark takes the lock here.
 */
#include "qerno/desktop/saved_computer_commands.h"

#include "qerno/desktop/viewer_events.h"

namespace qerno::desktop {

std::shared_ptr<SavedComputerCommands> SavedComputerCommands::load(
    const std::filesystem::path& data_dir, std::shared_ptr<CredentialStore> credentials) {
  return std::make_shared<SavedComputerCommands>(ComputerStore::load(data_dir / kComputersFile),
                                                 std::move(credentials));
}

std::expected<nlohmann::json, SavedComputerError> SavedComputerCommands::list() {
  return list_computers(computers_);
}

std::expected<void, SavedComputerError> SavedComputerCommands::set_favorite(std::uint32_t id,
                                                                            bool favorite) {
  // The namespace is spelled out because the bare name would find this member function instead.
  return desktop::set_favorite(computers_, *credentials_, id, favorite);
}

std::expected<void, SavedComputerError> SavedComputerCommands::set_nickname(
    std::uint32_t id, std::string_view nickname) {
  return desktop::set_nickname(computers_, id, nickname);
}

std::expected<void, SavedComputerError> SavedComputerCommands::forget_password(std::uint32_t id) {
  return desktop::forget_password(computers_, *credentials_, id);
}

std::expected<void, SavedComputerError> SavedComputerCommands::remove(std::uint32_t id) {
  return remove_computer(computers_, *credentials_, id);
}

// Clears only the mark in the list and leaves the credential store alone, unlike forget_password,
// which is given both. A lock that cannot be had becomes Internal, a failed change a store error.
std::expected<void, SavedComputerError> SavedComputerCommands::clear_saved_password(
    std::uint32_t id) {
  auto held = computers_.lock();
  if (!held) {
    return std::unexpected(SavedComputerError::Internal{});
  }
  if (auto cleared = (*held)->set_saved_password(id, false); !cleared) {
    return std::unexpected(SavedComputerError::store(std::move(cleared.error())));
  }
  return {};
}

void SavedComputerCommands::remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                                     std::optional<std::string_view> password) {
  // The context borrows the list, the credentials and the app, so it must not be kept beyond this
  // call. Without a password, the optional is passed on empty.
  RememberContext context;
  context.computers = &computers_;
  context.credentials = credentials_.get();
  context.emit_changed = [&app] { (void)app.emit(kComputersChanged, nullptr); };
  remember_computer(context, id, host, password);
}

}  // namespace qerno::desktop
