// The Credential Manager as the credential store, through its three
// operations, against the real CredReadW / CredWriteW / CredDeleteW.
#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/credential_store_windows.h"
#include "qerno/shell/win32_support.h"

namespace qerno::desktop {
namespace {

namespace win32 = shell::win32;

// An entry name of this test run alone (test programs share the prefix's
// store), removed when the test ends.
class TestEntry {
 public:
  // The remainder is 0 to 899999999, so the number has nine digits: "viewer-100000000" up to
  // "viewer-999999999".
  TestEntry() : name_("viewer-" + std::to_string(100000000 + std::random_device()() % 900000000)) {}
  // Runs also when an ASSERT leaves the test early, so no entry stays in the user's real store.
  // The result is dropped because a destructor has no one to hand it to.
  ~TestEntry() {
    WindowsCredentialStore store;
    (void)store.credential_delete(name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// `CredReadW` allocates the credential, and that memory must go back through `CredFree`, not
// `delete`.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};

// The credential as the store holds it, read past our own code.
std::unique_ptr<CREDENTIALW, CredentialFree> raw_credential(const std::string& entry) {
  // The name comes from the store's own `target_name`, so this looks up the very entry the store
  // writes.
  const auto target =
      win32::to_utf16(WindowsCredentialStore::target_name(kCredentialService, entry));
  CREDENTIALW* raw = nullptr;
  // Any failure gives null, not only a missing entry, so a null result by itself does not say why.
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    return nullptr;
  }
  return std::unique_ptr<CREDENTIALW, CredentialFree>(raw);
}

TEST(WindowsCredentialStoreTest, WrittenReadOverwrittenAndDeleted) {
  WindowsCredentialStore store;
  TestEntry entry;
  const std::string first = "birinci parola";
  // Letters of two UTF-8 bytes and an emoji of four, which is a surrogate pair in UTF-16: a lossy
  // conversion on the way in or out would change the text.
  const std::string second = "İkinci parola, ğüşöç 😀";
  ASSERT_TRUE(store.credential_write(entry.name(), first).has_value());
  EXPECT_EQ(store.credential_read(entry.name()).value(), first);
  ASSERT_TRUE(store.credential_write(entry.name(), second).has_value());
  EXPECT_EQ(store.credential_read(entry.name()).value(), second);
  EXPECT_EQ(credential_read_secret(store, entry.name()).value(), second);

  ASSERT_TRUE(store.credential_delete(entry.name()).has_value());
  // `value()` throws if the read failed, so this passes only when the read succeeded and found no
  // entry.
  EXPECT_EQ(store.credential_read(entry.name()).value(), std::nullopt);
  EXPECT_EQ(raw_credential(entry.name()), nullptr);
}

// Checks the fields Windows itself holds, which a write and read through the same class could get
// wrong in matching ways.
TEST(WindowsCredentialStoreTest, AGenericCredentialOfThisComputerHoldingUtf8) {
  WindowsCredentialStore store;
  TestEntry entry;
  const std::string text = "ğüşiöç parola";
  ASSERT_TRUE(store.credential_write(entry.name(), text).has_value());
  const auto credential = raw_credential(entry.name());
  ASSERT_NE(credential, nullptr);
  // The target is spelled out instead of taken from `target_name`. Entries already saved are found
  // by this text, so a change to it must fail here.
  EXPECT_EQ(std::wstring(credential->TargetName),
            win32::to_utf16("com.quvaro.qerno.remote/" + entry.name()));
  EXPECT_EQ(std::wstring(credential->UserName), win32::to_utf16(entry.name()));
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  // This kind of persistence outlasts the logon session but stays on this computer, where an
  // enterprise credential could roam with the user.
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // The blob is counted in bytes and has no terminating null, so the string must be built from
  // pointer and size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                        credential->CredentialBlobSize),
            text);
}

// Absence is a successful read of `nullopt`, not an error, and deleting what is not there
// succeeds. `TestEntry` leans on that when its test has already deleted the entry or never wrote
// it.
TEST(WindowsCredentialStoreTest, AMissingEntryIsNoneAndCountsAsDeleted) {
  WindowsCredentialStore store;
  TestEntry entry;
  auto read = store.credential_read(entry.name());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, std::nullopt);
  auto secret = credential_read_secret(store, entry.name());
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(*secret, std::nullopt);
  EXPECT_TRUE(store.credential_delete(entry.name()).has_value());
}

TEST(WindowsCredentialStoreTest, AnEmptyTextIsStoredAsSuch) {
  WindowsCredentialStore store;
  TestEntry entry;
  ASSERT_TRUE(store.credential_write(entry.name(), "").has_value());
  // An empty string inside the optional, not `nullopt`: an entry with no bytes must stay distinct
  // from a missing one.
  EXPECT_EQ(store.credential_read(entry.name()).value(), std::optional<std::string>(""));
}

TEST(WindowsCredentialStoreTest, TheSizeLimitIsCheckedBeforeTheStoreIsAsked) {
  WindowsCredentialStore store;
  TestEntry entry;
  const std::string at_limit(kMaxCredentialBytes, 'a');
  ASSERT_TRUE(store.credential_write(entry.name(), at_limit).has_value());
  EXPECT_EQ(store.credential_read(entry.name()).value(), at_limit);

  // One byte more, counted in UTF-8 bytes rather than characters: refused,
  // and the stored text stays as it was.
  const std::string over = std::string(kMaxCredentialBytes - 1, 'a') + "ş";
  auto written = store.credential_write(entry.name(), over);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, CredentialError::Kind::WriteFailed);
  EXPECT_EQ(written.error().message(),
            "Anahtar zincirine yazılamadı: 2561 bytes are more than a Windows credential holds "
            "(2560 bytes)");
  EXPECT_EQ(store.credential_read(entry.name()).value(), at_limit);
}

}  // namespace
}  // namespace qerno::desktop
