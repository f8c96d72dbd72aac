// The one gateway to the operating system's credential store. Every entry
// lives under the service kCredentialService and is named by text; each entry
// holds one UTF-8 text. The operations open the entry afresh on every call
// (no handle is kept), block their thread for the length of the store's
// request (the platform may wait for an unlock prompt: call them off the main
// thread where the caller can), and turn every failure of the store into a
// CredentialError whose message() callers pass on unchanged.
//
// The operations hold no lock of their own; every implementation here is safe
// from several threads.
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

// The platform's credential store, an entry of kCredentialService at a
// time. Implementations: the Secret Service (credential_store_secret_service.h),
// the Windows Credential Manager (win32/credential_store_windows.h) and an
// in-memory fake for tests (credential_store_fake.h).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's text; none when the entry does not exist.
  virtual std::expected<std::optional<std::string>, CredentialError> credential_read(
      std::string_view entry) = 0;
  // Creates the entry or replaces its text.
  virtual std::expected<void, CredentialError> credential_write(std::string_view entry,
                                                                std::string_view text) = 0;
  // Removes the entry; an entry that does not exist counts as removed.
  virtual std::expected<void, CredentialError> credential_delete(std::string_view entry) = 0;
};

// Like CredentialStore::credential_read, but a text that breaks the password
// rules (session::check_password) is none, with no message. The text as stored.
std::expected<std::optional<std::string>, CredentialError> credential_read_secret(
    CredentialStore& store, std::string_view entry);

// The counterpart of credential_read_secret for a password as the user typed
// it: stored exactly as given, like any other text.
std::expected<void, CredentialError> credential_write_secret(CredentialStore& store,
                                                             std::string_view entry,
                                                             std::string_view password);

}  // namespace qerno::desktop
