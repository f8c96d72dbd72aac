#include "qerno/desktop/credential_store.h"

#include <fmt/format.h>
#include <sodium.h>

#include "qerno/session/password.h"

namespace qerno::desktop {
namespace {

using Opened = std::expected<std::unique_ptr<CredentialEntry>, CredentialError>;

Opened open_entry(CredentialBackend& store, std::string_view entry) {
  auto opened = store.open(kCredentialService, entry);
  if (!opened) {
    return std::unexpected(CredentialError{CredentialError::Kind::Unreachable, opened.error()});
  }
  return std::move(*opened);
}

void wipe(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

std::string viewer_entry(std::uint32_t id) {
  return fmt::format("viewer-{}", id);
}

std::string CredentialError::message() const {
  switch (kind) {
    case Kind::Unreachable:
      return "Anahtar zincirine ulaşılamadı: " + detail;
    case Kind::ReadFailed:
      return "Anahtar zinciri okunamadı: " + detail;
    case Kind::WriteFailed:
      return "Anahtar zincirine yazılamadı: " + detail;
    case Kind::DeleteFailed:
      return "Anahtar zincirinden silinemedi: " + detail;
  }
  return detail;
}

std::expected<std::optional<std::string>, CredentialError> credential_read(CredentialBackend& store,
                                                                           std::string_view entry) {
  auto opened = open_entry(store, entry);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  auto text = (*opened)->get();
  if (text) {
    return std::optional<std::string>(std::move(*text));
  }
  if (text.error().kind == BackendFailure::Kind::NotFound) {
    return std::optional<std::string>();
  }
  return std::unexpected(CredentialError{CredentialError::Kind::ReadFailed, text.error().text});
}

std::expected<std::optional<std::string>, CredentialError> credential_read_secret(
    CredentialBackend& store, std::string_view entry) {
  auto text = credential_read(store, entry);
  if (!text || !*text) {
    return text;
  }
  auto checked = session::check_password(**text);
  if (!checked) {
    wipe(**text);
    return std::optional<std::string>();
  }
  wipe(*checked);
  return text;
}

std::expected<void, CredentialError> credential_write(CredentialBackend& store,
                                                      std::string_view entry,
                                                      std::string_view text) {
  auto opened = open_entry(store, entry);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  auto written = (*opened)->set(text);
  if (!written) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::WriteFailed, written.error().text});
  }
  return {};
}

std::expected<void, CredentialError> credential_write_secret(CredentialBackend& store,
                                                             std::string_view entry,
                                                             std::string_view password) {
  return credential_write(store, entry, password);
}

std::expected<void, CredentialError> credential_delete(CredentialBackend& store,
                                                       std::string_view entry) {
  auto opened = open_entry(store, entry);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  auto removed = (*opened)->remove();
  if (!removed && removed.error().kind != BackendFailure::Kind::NotFound) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::DeleteFailed, removed.error().text});
  }
  return {};
}

}  // namespace qerno::desktop
