// The saved-computer commands and remember_computer: the page's view of the
// saved computers and its edits, each keeping the credential-store entry
// "viewer-{}" of a computer in step with its saved_password flag. A
// remembered password exists only for a listed favourite; unfavouriting,
// forgetting or removing a computer deletes the entry first, under the
// list's lock (the lock remember_computer holds while it writes one), so a
// password remembered meanwhile never outlives a cleared flag.
//
// Every function takes the shared store behind its lock; a poisoned lock
// answers Internal. The commands are synchronous and emit no event;
// remember_computer emits the page's "computers-changed" through the given
// callback, after releasing the lock. Safe from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qerno/desktop/computer_store.h"
#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/proto/peer_message.h"
#include "qerno/runtime/error.h"
#include "qerno/runtime/poison_lock.h"

namespace qerno::desktop {

using SharedComputerStore = runtime::PoisonLock<ComputerStore>;

// The kinds of SavedComputerError.
struct SavedComputerErrorKinds {
  // Not a nine-digit ID: "Geçersiz ID.".
  struct InvalidId {
    bool operator==(const InvalidId&) const = default;
  };
  // The list's lock was poisoned: "iç hata".
  struct Internal {
    bool operator==(const Internal&) const = default;
  };
  // The list or its file: the StoreError's own text.
  struct Store {
    StoreError error;
    bool operator==(const Store&) const = default;
  };
  // The remembered password's entry: the CredentialError's own text.
  struct Credential {
    CredentialError error;
    bool operator==(const Credential&) const = default;
  };
};

// Why a saved-computer command failed. message() is the Turkish text the
// page shows, from the catalogue (user_texts.h) or the inner error's own.
class SavedComputerError
    : public SavedComputerErrorKinds,
      public runtime::ErrorVariant<
          SavedComputerErrorKinds::InvalidId, SavedComputerErrorKinds::Internal,
          SavedComputerErrorKinds::Store, SavedComputerErrorKinds::Credential> {
 public:
  using ErrorVariant::ErrorVariant;

  static SavedComputerError store(StoreError error) { return Store{std::move(error)}; }
  static SavedComputerError credential(CredentialError error) {
    return Credential{std::move(error)};
  }
  std::string message() const;
};

// {"id", "display", "name", "os", "lastConnected", "favorite", "nickname"
// (null when absent), "savedPassword"} of one computer.
nlohmann::json computer_view(const Computer& computer);

// The views of every computer, newest first.
std::expected<nlohmann::json, SavedComputerError> list_computers(SharedComputerStore& computers);

// Sets the favourite flag; `favorite` false first deletes the remembered
// password and also clears saved_password. Checks in this order: the ID, the
// lock, the credential store (only when unfavouriting), the list, the save.
std::expected<void, SavedComputerError> set_favorite(SharedComputerStore& computers,
                                                     CredentialStore& credentials, std::uint32_t id,
                                                     bool favorite);

// Sets or (for a text that cleans to nothing) removes the nickname. Checks:
// the lock, the ID, the list, the save.
std::expected<void, SavedComputerError> set_nickname(SharedComputerStore& computers,
                                                     std::uint32_t id, std::string_view nickname);

// Deletes the remembered password and clears saved_password; the favourite
// flag stays. Checks: the ID, the lock, the credential store, the list, the
// save.
std::expected<void, SavedComputerError> forget_password(SharedComputerStore& computers,
                                                        CredentialStore& credentials,
                                                        std::uint32_t id);

// Deletes the remembered password, then takes the computer out of the list;
// an ID that is not listed succeeds without writing the file. Checks: the
// ID, the lock, the credential store, the save.
std::expected<void, SavedComputerError> remove_computer(SharedComputerStore& computers,
                                                        CredentialStore& credentials,
                                                        std::uint32_t id);

// Seconds since 1970 of a wall-clock reading; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// What remember_computer needs of the application around it.
struct RememberContext {
  SharedComputerStore* computers = nullptr;  // none: nothing happens at all
  CredentialStore* credentials = nullptr;
  std::function<void()> emit_changed;  // "computers-changed"; may be empty
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Records a successful connection to `id` with the host's name and OS, and
// with a password also remembers it: the password is written to "viewer-{}"
// first, the computer is recorded as a favourite with saved_password, and the
// entry is deleted again when the computer still did not make it into the
// list. Never fails: failures are logged ("recent computer not saved: {}",
// "password not remembered: {}"). Holds the store's lock throughout, the
// credential-store calls included; a poisoned lock makes it do nothing, not
// even emit.
void remember_computer(const RememberContext& context, std::uint32_t id,
                       const proto::HostInfo& host, std::optional<std::string_view> password);

}  // namespace qerno::desktop
