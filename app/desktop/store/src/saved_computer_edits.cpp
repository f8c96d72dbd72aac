/*
 * Keeps the list of saved computers and the passwords remembered for them in step. Each operation
 * holds the computer store's lock for its whole work, credential calls included, so no other edit
 * falls between the two stores. Edits that drop a password delete the credential first and touch
 * the list only when that worked. remember_computer goes the other way: it writes the credential,
 * records the connection with the outcome, and takes the credential back if the computer did not
 * end up listed.
 */
#include "qerno/desktop/saved_computer_edits.h"

#include "qerno/proto/names.h"
#include "qerno/runtime/log.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kLogTarget = "qerno_remote::library";

using Answer = std::expected<void, SavedComputerError>;

const SavedComputerError kInvalidId = SavedComputerError::InvalidId{};
const SavedComputerError kInternal = SavedComputerError::Internal{};

Answer answer(std::expected<void, StoreError> saved) {
  if (!saved) {
    return std::unexpected(SavedComputerError::store(std::move(saved.error())));
  }
  return {};
}

// Callers hold the computer store's lock. The Windows store answers success for an entry that is
// not there, so forgetting a computer without a password is no error there.
Answer delete_remembered(CredentialStore& credentials, std::uint32_t id) {
  if (auto removed = credentials.credential_delete(viewer_entry(id)); !removed) {
    return std::unexpected(SavedComputerError::credential(std::move(removed.error())));
  }
  return {};
}

// Serves both as the error of an edit to an unlisted id and as the log text when remember_computer
// takes a password back.
const StoreError kNotListed{StoreError::Kind::NotListed, {}};

// Applies `change` to the listed computer and saves; the store is locked.
template <typename Change>
Answer change_held(ComputerStore& store, std::uint32_t id, Change change) {
  // The pointer leads into the store's own list, so `change` edits the entry in place and save()
  // then writes it; the pointer is good only while the caller's lock is held.
  Computer* computer = store.find(id);
  if (computer == nullptr) {
    return std::unexpected(SavedComputerError::store(kNotListed));
  }
  change(*computer);
  return answer(store.save());
}

// Locks the store, applies `change` to the listed computer and saves.
template <typename Change>
Answer change_listed(SharedComputerStore& computers, std::uint32_t id, Change change) {
  auto held = computers.lock();
  if (!held) {
    return std::unexpected(kInternal);
  }
  return change_held(**held, id, change);
}

// Locks the store, deletes the remembered password, then applies `change`
// and saves. The deletion is made under the store's lock, the lock that
// remember_computer holds while it writes a password: a computer remembered
// meanwhile is remembered wholly before the deletion or wholly after the
// change, never with its new entry left behind a cleared saved_password.
template <typename Change>
Answer forget_and_change(SharedComputerStore& computers, CredentialStore& credentials,
                         std::uint32_t id, Change change) {
  auto held = computers.lock();
  if (!held) {
    return std::unexpected(kInternal);
  }
  // A failed deletion returns before `change` runs, so saved_password still tells that an entry
  // exists. For an unlisted id the credential is deleted all the same, and change_held then
  // answers NotListed.
  if (auto removed = delete_remembered(credentials, id); !removed) {
    return removed;
  }
  return change_held(**held, id, change);
}

}  // namespace

// Store and credential failures carry their own text; whatever is none of the three kinds tested
// here gets the internal error text.
std::string SavedComputerError::message() const {
  if (is<InvalidId>()) {
    return std::string(kInvalidIdText);
  }
  if (const auto* store = get_if<Store>()) {
    return store->error.message();
  }
  if (const auto* credential = get_if<Credential>()) {
    return credential->error.message();
  }
  return std::string(kInternalErrorText);
}

// A computer without a nickname gets "nickname": null rather than no key, so each view has the
// same keys.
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

std::expected<nlohmann::json, SavedComputerError> list_computers(SharedComputerStore& computers) {
  auto held = computers.lock();
  if (!held) {
    return std::unexpected(kInternal);
  }
  // The views are built as separate JSON under the lock, so the result stays usable after the lock
  // is released.
  auto views = nlohmann::json::array();
  for (const auto& computer : (*held)->computers()) {
    views.push_back(computer_view(computer));
  }
  return views;
}

std::expected<void, SavedComputerError> set_favorite(SharedComputerStore& computers,
                                                     CredentialStore& credentials, std::uint32_t id,
                                                     bool favorite) {
  if (!is_saved_computer_id(id)) {
    return std::unexpected(kInvalidId);
  }
  if (favorite) {
    return change_listed(computers, id, [](Computer& computer) { computer.favorite = true; });
  }
  // Taking the favorite mark away also forgets the password, and both flags go out in one save.
  // Setting the mark, above, leaves credentials alone.
  return forget_and_change(computers, credentials, id, [](Computer& computer) {
    computer.favorite = false;
    computer.saved_password = false;
  });
}

std::expected<void, SavedComputerError> set_nickname(SharedComputerStore& computers,
                                                     std::uint32_t id, std::string_view nickname) {
  // Locked before the id is checked, unlike the other edits: when the lock fails, even an invalid
  // id is answered with Internal.
  auto held = computers.lock();
  if (!held) {
    return std::unexpected(kInternal);
  }
  if (!is_saved_computer_id(id)) {
    return std::unexpected(kInvalidId);
  }
  return answer((*held)->set_nickname(id, nickname));
}

std::expected<void, SavedComputerError> forget_password(SharedComputerStore& computers,
                                                        CredentialStore& credentials,
                                                        std::uint32_t id) {
  if (!is_saved_computer_id(id)) {
    return std::unexpected(kInvalidId);
  }
  return forget_and_change(computers, credentials, id,
                           [](Computer& computer) { computer.saved_password = false; });
}

std::expected<void, SavedComputerError> remove_computer(SharedComputerStore& computers,
                                                        CredentialStore& credentials,
                                                        std::uint32_t id) {
  if (!is_saved_computer_id(id)) {
    return std::unexpected(kInvalidId);
  }
  // Under the lock, as in forget_and_change.
  auto held = computers.lock();
  if (!held) {
    return std::unexpected(kInternal);
  }
  // Credential first: if its deletion fails, the computer stays listed and the removal can be
  // tried again. The other order could leave a password that no listed computer points at.
  if (auto removed = delete_remembered(credentials, id); !removed) {
    return removed;
  }
  if (auto removed = (*held)->remove(id); !removed) {
    return std::unexpected(SavedComputerError::store(std::move(removed.error())));
  }
  return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // duration_cast cuts toward zero, so 1.9 s gives 1. A time before 1970 gives 0 instead of
  // wrapping to a huge unsigned value.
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

    // Stays No without a password, without a credential store, or when the write fails; the
    // connection is recorded in each case, and Yes is passed on only for a password really
    // written.
    auto remembered = ComputerStore::Remembered::No;
    if (password && context.credentials != nullptr) {
      auto written = credential_write_secret(*context.credentials, viewer_entry(id), *password);
      if (written) {
        remembered = ComputerStore::Remembered::Yes;
      } else {
        log->warn("password not remembered: {}", written.error().message());
      }
    }

    // A failure is only logged, as this function returns nothing; the check below still has to
    // run, because the password may already be written.
    auto recorded = (*held)->record_connection(id, host.name, host.os, now, remembered);
    if (!recorded) {
      log->warn("recent computer not saved: {}", recorded.error().message());
    }

    // A password whose computer is not in the list would stay in the store
    // with nothing pointing at it.
    if (remembered == ComputerStore::Remembered::Yes && (*held)->find(id) == nullptr) {
      log->warn("password not remembered: {}", kNotListed.message());
      if (auto removed = delete_remembered(*context.credentials, id); !removed) {
        log->warn("password not remembered: {}", removed.error().message());
      }
    }
  }
  // Called after the block above has released the lock, so a handler may call list_computers
  // without waiting on this thread. It runs even when recording failed, but not when the lock
  // could not be taken.
  if (context.emit_changed) {
    context.emit_changed();
  }
}

}  // namespace qerno::desktop
