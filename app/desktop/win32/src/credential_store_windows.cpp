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

BackendFailure failure_of(DWORD error) {
  return BackendFailure{
      error == ERROR_NOT_FOUND ? BackendFailure::Kind::NotFound : BackendFailure::Kind::Failed,
      win32::error_text(error)};
}

class WindowsCredentialEntry final : public CredentialEntry {
 public:
  WindowsCredentialEntry(std::wstring target, std::wstring user)
      : target_(std::move(target)), user_(std::move(user)) {}

  std::expected<std::string, BackendFailure> get() override {
    CREDENTIALW* raw = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      return std::unexpected(failure_of(::GetLastError()));
    }
    const CredentialPtr credential(raw);
    if (credential->CredentialBlobSize == 0 || credential->CredentialBlob == nullptr) {
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
  }

  std::expected<void, BackendFailure> set(std::string_view text) override {
    if (text.size() > kMaxCredentialBytes) {
      return std::unexpected(
          BackendFailure{BackendFailure::Kind::Failed, credential_too_long_text(text.size())});
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.UserName = user_.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(text.size());
    // The store only reads the blob: the text is handed over without a copy
    // that would have to be wiped.
    credential.CredentialBlob =
        text.empty() ? nullptr
                     : reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));  // NOLINT
    if (!::CredWriteW(&credential, 0)) {
      return std::unexpected(
          BackendFailure{BackendFailure::Kind::Failed, win32::error_text(::GetLastError())});
    }
    return {};
  }

  std::expected<void, BackendFailure> remove() override {
    if (!::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) {
      return std::unexpected(failure_of(::GetLastError()));
    }
    return {};
  }

 private:
  std::wstring target_;
  std::wstring user_;
};

}  // namespace

std::string credential_too_long_text(std::size_t size) {
  return fmt::format("{} bytes are more than a Windows credential holds ({} bytes)", size,
                     kMaxCredentialBytes);
}

std::string WindowsCredentialBackend::target_name(std::string_view service,
                                                  std::string_view entry) {
  return fmt::format("{}/{}", service, entry);
}

std::expected<std::unique_ptr<CredentialEntry>, std::string> WindowsCredentialBackend::open(
    std::string_view service, std::string_view entry) {
  return std::make_unique<WindowsCredentialEntry>(win32::to_utf16(target_name(service, entry)),
                                                  win32::to_utf16(entry));
}

}  // namespace qerno::desktop
