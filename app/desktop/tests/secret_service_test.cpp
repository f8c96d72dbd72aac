// Runs against a real Secret Service: scripts/with-keyring starts a private
// session bus with an unlocked gnome-keyring-daemon around this program. The
// NoBus tests run apart, with a session bus address that leads nowhere, and
// the Locked tests apart on a bare bus (with-keyring --bus-only), where they
// start a keyring of their own that asks gcr's mock prompter for its
// password, so a test decides how each unlock prompt is answered.
#include "qerno/desktop/credential_store_secret_service.h"

#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qerno::desktop {
namespace {

std::string unique_entry(std::string_view base) {
  return std::string(base) + "-" + std::to_string(::getpid());
}

TEST(SecretServiceTest, WriteReadReplaceDelete) {
  SecretServiceCredentialStore store;
  const auto entry = unique_entry("viewer-123456789");
  ASSERT_TRUE(store.credential_write(entry, "ilk parola").has_value());
  EXPECT_EQ(store.credential_read(entry).value(), "ilk parola");
  auto replaced = store.credential_write(entry, "ikinci parola ğş");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(credential_read_secret(store, entry).value(), "ikinci parola ğş");
  ASSERT_TRUE(store.credential_delete(entry).has_value());
  auto gone = store.credential_read(entry);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(*gone, std::nullopt);
}

TEST(SecretServiceTest, MissingEntryIsNoneAndDeletes) {
  SecretServiceCredentialStore store;
  const auto entry = unique_entry("never-written");
  auto read = store.credential_read(entry);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, std::nullopt);
  auto removed = store.credential_delete(entry);
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
}

TEST(SecretServiceTest, EntriesAreApartByName) {
  SecretServiceCredentialStore store;
  const auto a = unique_entry("qernomail-session");
  const auto b = unique_entry("unattended-password");
  ASSERT_TRUE(store.credential_write(a, "{\"v\":1}").has_value());
  ASSERT_TRUE(store.credential_write(b, "hash text").has_value());
  ASSERT_TRUE(store.credential_delete(b).has_value());
  EXPECT_EQ(store.credential_read(a).value(), "{\"v\":1}");
  EXPECT_EQ(store.credential_read(b).value(), std::nullopt);
  ASSERT_TRUE(store.credential_delete(a).has_value());
}

// A keyring of this program's own whose unlock prompts go to gcr's mock
// prompter; each test queues the answer to the next prompt.
class SecretServiceLockedTest : public ::testing::Test {
 protected:
  static constexpr const char* kKeyringPassword = "qerno-locked-test";

  static void SetUpTestSuite() {
    const std::string prompter = gcr_mock_prompter_start();
    const std::string command = "GNOME_KEYRING_TEST_PROMPTER='" + prompter +
                                "' gnome-keyring-daemon --unlock --components=secrets >/dev/null";
    FILE* daemon = ::popen(command.c_str(), "w");
    ASSERT_NE(daemon, nullptr);
    std::fputs(kKeyringPassword, daemon);
    ASSERT_EQ(::pclose(daemon), 0) << "gnome-keyring-daemon did not start";
  }
  static void TearDownTestSuite() { gcr_mock_prompter_stop(); }

  // Locks the default keyring; true when it is locked afterwards.
  static bool lock_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
      ADD_FAILURE() << (error ? error->message : "no service");
      g_clear_error(&error);
      return false;
    }
    SecretCollection* keyring = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (keyring != nullptr) {
      GList* objects = g_list_append(nullptr, keyring);
      secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
      g_list_free(objects);
      locked = error == nullptr && secret_collection_get_locked(keyring);
      g_object_unref(keyring);
    }
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
    }
    g_object_unref(service);
    return locked;
  }

  SecretServiceCredentialStore store;
};

TEST_F(SecretServiceLockedTest, DeletingUnlocksTheKeyringAsReadingDoes) {
  const auto entry = unique_entry("viewer-323456789");
  ASSERT_TRUE(store.credential_write(entry, "parola1234").has_value());
  ASSERT_TRUE(lock_keyring());

  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  auto removed = store.credential_delete(entry);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "the delete asked to unlock";
  auto gone = store.credential_read(entry);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(SecretServiceLockedTest, ALockedEntryIsNeverReportedAsDeleted) {
  const auto entry = unique_entry("viewer-223456789");
  ASSERT_TRUE(store.credential_write(entry, "parola1234").has_value());
  ASSERT_TRUE(lock_keyring());

  // The user dismisses the unlock prompt: the entry stays, and says so.
  gcr_mock_prompter_expect_password_cancel();
  auto removed = store.credential_delete(entry);
  EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "the delete asked to unlock";
  ASSERT_FALSE(removed.has_value()) << "the password stays in the locked keyring";
  EXPECT_EQ(removed.error().kind, CredentialError::Kind::DeleteFailed);
  EXPECT_EQ(removed.error().message().rfind("Anahtar zincirinden silinemedi: ", 0), 0u);

  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  EXPECT_EQ(store.credential_read(entry).value(), "parola1234");
}

TEST_F(SecretServiceLockedTest, AReadWhoseUnlockIsDismissedIsAFailureNotAMissingEntry) {
  const auto entry = unique_entry("viewer-423456789");
  ASSERT_TRUE(store.credential_write(entry, "parola1234").has_value());
  ASSERT_TRUE(lock_keyring());

  // The user dismisses the unlock prompt: the entry is there but unread.
  gcr_mock_prompter_expect_password_cancel();
  auto read = store.credential_read(entry);
  EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "the read asked to unlock";
  ASSERT_FALSE(read.has_value()) << "a locked entry read as missing";
  EXPECT_EQ(read.error().kind, CredentialError::Kind::ReadFailed);
  EXPECT_EQ(read.error().message(), "Anahtar zinciri okunamadı: the keyring is locked");

  gcr_mock_prompter_expect_password_cancel();
  auto secret = credential_read_secret(store, entry);
  ASSERT_FALSE(secret.has_value()) << "a locked remembered password read as none";
  EXPECT_EQ(secret.error().kind, CredentialError::Kind::ReadFailed);

  // Unlocked on the next try, the same read gives the text.
  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  EXPECT_EQ(store.credential_read(entry).value(), "parola1234");
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  ASSERT_TRUE(store.credential_delete(entry).has_value());
}

TEST(SecretServiceNoBusTest, EveryOperationCannotReachTheStore) {
  SecretServiceCredentialStore store;
  const std::string prefix = "Anahtar zincirine ulaşılamadı: ";
  auto read = store.credential_read("qernomail-session");
  auto written = store.credential_write("qernomail-session", "x");
  auto removed = store.credential_delete("qernomail-session");
  for (const auto* error : {read ? nullptr : &read.error(), written ? nullptr : &written.error(),
                            removed ? nullptr : &removed.error()}) {
    ASSERT_NE(error, nullptr) << "an operation succeeded without a bus";
    EXPECT_EQ(error->kind, CredentialError::Kind::Unreachable);
    EXPECT_EQ(error->message().rfind(prefix, 0), 0u) << error->message();
    EXPECT_GT(error->detail.size(), 0u) << "the store's own text follows";
  }
}

}  // namespace
}  // namespace qerno::desktop
