#include "qerno/desktop/saved_computer_edits.h"

#include "qerno/proto/names.h"
#include "qerno/runtime/log.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kLogTarget = "qerno_remote::library";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::expected<void, std::string> answer(const std::expected<void, StoreError>& saved) {
  if (!saved) {
    return std::unexpected(saved.error().message());
  }
  return {};
}

std::expected<void, std::string> delete_remembered(CredentialBackend& credentials,
                                                   std::uint32_t id) {
  if (auto removed = credential_delete(credentials, viewer_entry(id)); !removed) {
    return std::unexpected(removed.error().message());
  }
  return {};
}

std::string not_listed_text() {
  return StoreError{StoreError::Kind::NotListed, {}}.message();
}

// Applies `change` to the listed computer and saves; the store is locked.
template <typename Change>
std::expected<void, std::string> change_held(ComputerStore& store, std::uint32_t id,
                                             Change change) {
  Computer* computer = store.find(id);
  if (computer == nullptr) {
    return std::unexpected(not_listed_text());
  }
  change(*computer);
  return answer(store.save());
}

// Locks the store, applies `change` to the listed computer and saves.
template <typename Change>
std::expected<void, std::string> change_listed(SharedComputers& computers, std::uint32_t id,
                                               Change change) {
  auto held = computers.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  return change_held(**held, id, change);
}

// Locks the store, deletes the remembered password, then applies `change`
// and saves. The deletion is made under the store's lock, the lock that
// remember_computer holds while it writes a password: a computer remembered
// meanwhile is remembered wholly before the deletion or wholly after the
// change, never with its new entry left behind a cleared saved_password.
template <typename Change>
std::expected<void, std::string> forget_and_change(SharedComputers& computers,
                                                   CredentialBackend& credentials, std::uint32_t id,
                                                   Change change) {
  auto held = computers.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  if (auto removed = delete_remembered(credentials, id); !removed) {
    return removed;
  }
  return change_held(**held, id, change);
}

}  // namespace

nlohmann::json computer_view(const Computer& computer) {
  return nlohmann::json{
      {"id", computer.id},
      {"display", proto::display_host_id(computer.id)},
      {"name", computer.name},
      {"os", computer.os},
      {"lastConnected", computer.last_connected},
      {"favorite", computer.favorite},
      {"nickname", computer.nickname ? nlohmann::json(*computer.nickname) : nlohmann::json()},
      {"savedPassword", computer.saved_password},
  };
}

std::expected<nlohmann::json, std::string> list_computers(SharedComputers& computers) {
  auto held = computers.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  auto views = nlohmann::json::array();
  for (const auto& computer : (*held)->computers()) {
    views.push_back(computer_view(computer));
  }
  return views;
}

std::expected<void, std::string> set_favorite(SharedComputers& computers,
                                              CredentialBackend& credentials, std::uint32_t id,
                                              bool favorite) {
  if (!is_saved_computer_id(id)) {
    return fail(kInvalidIdText);
  }
  if (favorite) {
    return change_listed(computers, id, [](Computer& computer) { computer.favorite = true; });
  }
  return forget_and_change(computers, credentials, id, [](Computer& computer) {
    computer.favorite = false;
    computer.saved_password = false;
  });
}

std::expected<void, std::string> set_nickname(SharedComputers& computers, std::uint32_t id,
                                              std::string_view nickname) {
  auto held = computers.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  if (!is_saved_computer_id(id)) {
    return fail(kInvalidIdText);
  }
  return answer((*held)->set_nickname(id, nickname));
}

std::expected<void, std::string> forget_password(SharedComputers& computers,
                                                 CredentialBackend& credentials, std::uint32_t id) {
  if (!is_saved_computer_id(id)) {
    return fail(kInvalidIdText);
  }
  return forget_and_change(computers, credentials, id,
                           [](Computer& computer) { computer.saved_password = false; });
}

std::expected<void, std::string> remove_computer(SharedComputers& computers,
                                                 CredentialBackend& credentials, std::uint32_t id) {
  if (!is_saved_computer_id(id)) {
    return fail(kInvalidIdText);
  }
  // Under the lock, as in forget_and_change.
  auto held = computers.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  if (auto removed = delete_remembered(credentials, id); !removed) {
    return removed;
  }
  if (auto removed = (*held)->remove(id); !removed) {
    return std::unexpected(removed.error().message());
  }
  return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  return seconds.count() < 0 ? 0 : static_cast<std::uint64_t>(seconds.count());
}

void remember_computer(const RememberContext& context, std::uint32_t id,
                       const proto::HostInfo& host, std::optional<std::string_view> password) {
  if (context.computers == nullptr) {
    return;
  }
  {
    auto held = context.computers->lock();
    if (!held) {
      return;
    }
    const auto log = runtime::logger(kLogTarget);
    const std::uint64_t now = unix_seconds(context.now());

    auto remembered = ComputerStore::Remembered::No;
    if (password && context.credentials != nullptr) {
      auto written = credential_write_secret(*context.credentials, viewer_entry(id), *password);
      if (written) {
        remembered = ComputerStore::Remembered::Yes;
      } else {
        log->warn("password not remembered: {}", written.error().message());
      }
    }

    auto recorded = (*held)->record_connection(id, host.name, host.os, now, remembered);
    if (!recorded) {
      log->warn("recent computer not saved: {}", recorded.error().message());
    }

    // A password whose computer is not in the list would stay in the store
    // with nothing pointing at it.
    if (remembered == ComputerStore::Remembered::Yes && (*held)->find(id) == nullptr) {
      log->warn("password not remembered: {}", not_listed_text());
      if (auto removed = delete_remembered(*context.credentials, id); !removed) {
        log->warn("password not remembered: {}", removed.error());
      }
    }
  }
  if (context.emit_changed) {
    context.emit_changed();
  }
}

}  // namespace qerno::desktop
