#include "qerno/desktop/credential_store_secret_service.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace qerno::desktop {
namespace {

// Owners of the GLib objects this backend handles.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Receives a GError through `&error` and frees it afterwards.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (raw_ != nullptr) {
      g_error_free(raw_);
    }
  }

  GError** out() { return &raw_; }
  bool failed() const { return raw_ != nullptr; }
  std::string text() const { return raw_ ? std::string(raw_->message) : std::string(); }

 private:
  GError* raw_ = nullptr;
};

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "com.quvaro.qerno.remote.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "entry";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return value;
}

constexpr const char* kContentType = "text/plain";

// A service of our own rather than the process-wide shared one, so that no
// connection outlives the call.
std::expected<ServicePtr, CredentialError> open_service() {
  ErrorSlot error;
  ServicePtr opened(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                             nullptr, error.out()));
  if (!opened) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::Unreachable,
                        error.failed() ? error.text() : "the secret service did not answer"});
  }
  return opened;
}

// The entry's attribute table, with a copy of its name (the table frees it),
// on a service opened for this call: what every operation starts from.
struct EntryRequest {
  ServicePtr service;
  TablePtr attributes;
};

std::expected<EntryRequest, CredentialError> open_entry(std::string_view entry) {
  auto service = open_service();
  if (!service) {
    return std::unexpected(std::move(service.error()));
  }
  TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      g_strndup(kCredentialService.data(), kCredentialService.size()));
  g_hash_table_insert(table.get(), const_cast<char*>("entry"),
                      g_strndup(entry.data(), entry.size()));
  return EntryRequest{std::move(*service), std::move(table)};
}

// The items of the entry (none: an empty list), with the service opened for
// this call that they were found on. The service goes last.
struct FoundItems {
  ServicePtr service;
  ItemList items;
};

// Searches with `flags`; a failure to search is of kind `failed`.
std::expected<FoundItems, CredentialError> search_items(std::string_view entry,
                                                        SecretSearchFlags flags,
                                                        CredentialError::Kind failed) {
  auto request = open_entry(entry);
  if (!request) {
    return std::unexpected(std::move(request.error()));
  }
  ErrorSlot error;
  ItemList items(secret_service_search_sync(
      request->service.get(), &schema(), request->attributes.get(), flags, nullptr, error.out()));
  if (error.failed()) {
    return std::unexpected(CredentialError{failed, error.text()});
  }
  return FoundItems{std::move(request->service), std::move(items)};
}

}  // namespace

// Reads the entry's text, preferring an unlocked item and unlocking a locked
// one otherwise (the store may ask the user). An item that stays locked is a
// failure: the store's own lookup answers a dismissed unlock with nothing,
// which would read an existing entry as missing.
std::expected<std::optional<std::string>, CredentialError>
SecretServiceCredentialStore::credential_read(std::string_view entry) {
  const auto failed = [](std::string text) {
    return std::unexpected(CredentialError{CredentialError::Kind::ReadFailed, std::move(text)});
  };
  auto found = search_items(
      entry, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      CredentialError::Kind::ReadFailed);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!found->items) {
    return std::optional<std::string>();
  }
  SecretItem* unlocked = nullptr;
  for (GList* it = found->items.get(); it != nullptr && unlocked == nullptr; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (!secret_item_get_locked(item)) {
      unlocked = item;
    }
  }
  if (unlocked == nullptr) {
    return failed("the keyring is locked");
  }
  ValuePtr value(secret_item_get_secret(unlocked));
  if (!value) {
    return failed("the entry's text could not be loaded");
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::in_place, bytes, length);
}

std::expected<void, CredentialError> SecretServiceCredentialStore::credential_write(
    std::string_view entry, std::string_view text) {
  auto request = open_entry(entry);
  if (!request) {
    return std::unexpected(std::move(request.error()));
  }
  ErrorSlot error;
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), kContentType));
  const std::string label = "qerno Remote: " + std::string(entry);
  const bool stored = secret_service_store_sync(
      request->service.get(), &schema(), request->attributes.get(), SECRET_COLLECTION_DEFAULT,
      label.c_str(), value.get(), nullptr, error.out());
  if (!stored) {
    return std::unexpected(CredentialError{CredentialError::Kind::WriteFailed, error.text()});
  }
  return {};
}

// Deletes every item of the entry. Locked items are unlocked first, as
// reading and writing do (the store may ask the user). An item that stays
// locked cannot be deleted (the store's own clear call passes over it in
// silence, which would report a remembered password as gone while it stays):
// that is a failure.
std::expected<void, CredentialError> SecretServiceCredentialStore::credential_delete(
    std::string_view entry) {
  const auto failed = [](std::string text) {
    return std::unexpected(CredentialError{CredentialError::Kind::DeleteFailed, std::move(text)});
  };
  auto found =
      search_items(entry, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                   CredentialError::Kind::DeleteFailed);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  for (GList* it = found->items.get(); it != nullptr; it = it->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(it->data))) {
      return failed("the keyring is locked");
    }
  }
  for (GList* it = found->items.get(); it != nullptr; it = it->next) {
    ErrorSlot deleted;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(it->data), nullptr, deleted.out())) {
      return failed(deleted.text());
    }
  }
  return {};
}

}  // namespace qerno::desktop
