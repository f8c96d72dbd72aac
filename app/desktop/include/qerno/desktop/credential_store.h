// The one gateway to the operating system's credential store. Every entry
// lives under the service kCredentialService and is named by text; each entry
// holds one UTF-8 text. The five operations open the entry afresh on every
// call (no handle is kept), block their thread for the length of the store's
// request (the platform may wait for an unlock prompt: call them off the main
// thread where the caller can), and turn every failure of the store into one
// Turkish message that callers pass on unchanged.
//
// The operations hold no lock of their own; they are as thread-safe as the
// backend (both backends here are safe from several threads).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::desktop {

inline constexpr std::string_view kCredentialService = "com.quvaro.qerno.remote";
inline constexpr std::string_view kSessionEntry = "qernomail-session";
inline constexpr std::string_view kUnattendedPasswordEntry = "unattended-password";

// "viewer-" followed by the host ID in decimal: the remembered password of a
// saved computer.
std::string viewer_entry(std::uint32_t id);

// What a platform store answers when an action does not succeed.
struct BackendFailure {
  enum class Kind {
    NotFound,  // the entry does not exist: never a failure of the operations
    Failed,    // anything else; `text` is the store's own description
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// One opened entry of the platform store; released when destroyed.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual std::expected<std::string, BackendFailure> get() = 0;
  virtual std::expected<void, BackendFailure> set(std::string_view text) = 0;
  virtual std::expected<void, BackendFailure> remove() = 0;
};

// A platform credential store: opens an entry by service and entry name.
// Implementations: the Secret Service (credential_store_secret_service.h) and
// an in-memory fake for tests (credential_store_fake.h).
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // The failure text says why the store could not be reached.
  virtual std::expected<std::unique_ptr<CredentialEntry>, std::string> open(
      std::string_view service, std::string_view entry) = 0;
};

// The failure of one operation. message() is the Turkish text for the user.
struct CredentialError {
  enum class Kind {
    Unreachable,   // "Anahtar zincirine ulaşılamadı: {}"
    ReadFailed,    // "Anahtar zinciri okunamadı: {}"
    WriteFailed,   // "Anahtar zincirine yazılamadı: {}"
    DeleteFailed,  // "Anahtar zincirinden silinemedi: {}"
  };
  Kind kind;
  std::string detail;  // the store's own text

  std::string message() const;
  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};

// The entry's text; none when the entry does not exist.
std::expected<std::optional<std::string>, CredentialError> credential_read(CredentialBackend& store,
                                                                           std::string_view entry);

// Like credential_read, but a text that breaks the password rules
// (session::check_password) is none, with no message. The text as stored.
std::expected<std::optional<std::string>, CredentialError> credential_read_secret(
    CredentialBackend& store, std::string_view entry);

// Creates the entry or replaces its text.
std::expected<void, CredentialError> credential_write(CredentialBackend& store,
                                                      std::string_view entry,
                                                      std::string_view text);

// credential_write for a password as typed.
std::expected<void, CredentialError> credential_write_secret(CredentialBackend& store,
                                                             std::string_view entry,
                                                             std::string_view password);

// Removes the entry; an entry that does not exist counts as removed.
std::expected<void, CredentialError> credential_delete(CredentialBackend& store,
                                                       std::string_view entry);

}  // namespace qerno::desktop
