#include "qerno/desktop/credential_store_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "qerno/shell/win32_support.h"

namespace qerno::desktop {
namespace {

namespace win32 = shell::win32;

// The store's copy of a credential: its blob is wiped before it is freed.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const {
    if (credential->CredentialBlob != nullptr) {
      ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
  }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

CredentialError failure_of(CredentialError::Kind kind, DWORD error) {
  return CredentialError{kind, win32::error_text(error)};
}

// The credential of an entry: its target name, and its user name (the entry
// name itself).
std::wstring target_of(std::string_view entry) {
  return win32::to_utf16(WindowsCredentialStore::target_name(kCredentialService, entry));
}

}  // namespace

std::string credential_too_long_text(std::size_t size) {
  return fmt::format("{} bytes are more than a Windows credential holds ({} bytes)", size,
                     kMaxCredentialBytes);
}

std::string WindowsCredentialStore::target_name(std::string_view service, std::string_view entry) {
  return fmt::format("{}/{}", service, entry);
}

std::expected<std::optional<std::string>, CredentialError> WindowsCredentialStore::credential_read(
    std::string_view entry) {
  // Named, not a temporary of the condition: freeing it before GetLastError
  // could overwrite the call's error.
  const std::wstring target = target_of(entry);
  CREDENTIALW* raw = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return std::unexpected(failure_of(CredentialError::Kind::ReadFailed, error));
  }
  const CredentialPtr credential(raw);
  if (credential->CredentialBlobSize == 0 || credential->CredentialBlob == nullptr) {
    return std::optional<std::string>(std::string());
  }
  return std::optional<std::string>(std::in_place,
                                    reinterpret_cast<const char*>(credential->CredentialBlob),
                                    credential->CredentialBlobSize);
}

std::expected<void, CredentialError> WindowsCredentialStore::credential_write(
    std::string_view entry, std::string_view text) {
  if (text.size() > kMaxCredentialBytes) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::WriteFailed, credential_too_long_text(text.size())});
  }
  std::wstring target = target_of(entry);
  std::wstring user = win32::to_utf16(entry);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.CredentialBlobSize = static_cast<DWORD>(text.size());
  // The store only reads the blob: the text is handed over without a copy
  // that would have to be wiped.
  credential.CredentialBlob =
      text.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));  // NOLINT
  if (!::CredWriteW(&credential, 0)) {
    return std::unexpected(failure_of(CredentialError::Kind::WriteFailed, ::GetLastError()));
  }
  return {};
}

std::expected<void, CredentialError> WindowsCredentialStore::credential_delete(
    std::string_view entry) {
  const std::wstring target = target_of(entry);
  if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_NOT_FOUND) {
      return std::unexpected(failure_of(CredentialError::Kind::DeleteFailed, error));
    }
  }
  return {};
}

}  // namespace qerno::desktop
