/*
 * Drives the credential store interface through its fake and checks results, stored text, the call
 * log and error messages. A text goes in through credential_write or is planted with put;
 * credential_read gives it back as it is, while credential_read_secret gives it only when it
 * passes the password rules. Results have two layers: the outer one tells whether the operation
 * worked, the inner one whether there is a text. Each test or table case builds its own store, so
 * planted entries and set failures do not carry over.
 */
#include "qerno/desktop/credential_store.h"

#include <gtest/gtest.h>

#include "qerno/desktop/credential_store_fake.h"

namespace qerno::desktop {
namespace {

using Action = FakeCredentialStore::Action;
using CallLog = FakeCredentialStore::CallLog;

// A missing entry is a success without a text, and deleting it succeeds too. The whole call log is
// compared, so an extra or reordered call fails the test; it also shows that
// credential_read_secret costs one plain read of the same entry.
TEST(CredentialStoreTest, MissingEntryIsNoneAndDeletes) {
  FakeCredentialStore store;
  auto read = store.credential_read("qernomail-session");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  auto secret = credential_read_secret(store, "viewer-123456789");
  ASSERT_TRUE(secret.has_value());
  EXPECT_FALSE(secret->has_value());
  EXPECT_TRUE(store.credential_delete("viewer-123456789").has_value());
  EXPECT_EQ(store.calls(), (CallLog{"read qernomail-session", "read viewer-123456789",
                                    "remove viewer-123456789"}));
}

TEST(CredentialStoreTest, WritesUnderTheApplicationServiceAndReplaces) {
  FakeCredentialStore store;
  ASSERT_TRUE(store.credential_write("qernomail-session", "first").has_value());
  ASSERT_TRUE(store.credential_write("qernomail-session", "second").has_value());
  EXPECT_EQ(store.stored("qernomail-session"), "second");
  EXPECT_EQ(store.credential_read("qernomail-session").value(), "second");
  ASSERT_TRUE(store.credential_write(viewer_entry(100000000), "parola123").has_value());
  EXPECT_EQ(store.stored("viewer-100000000"), "parola123");
  ASSERT_TRUE(store.credential_delete("qernomail-session").has_value());
  EXPECT_EQ(store.stored("qernomail-session"), std::nullopt);
}

TEST(CredentialStoreTest, SecretReadAppliesThePasswordRules) {
  struct Case {
    std::string stored;
    bool accepted;
  };
  // Lengths 8 and 128 are the accepted ends, 7 and 129 lie just outside. The tab and newline cases
  // are 9 characters long, so only the control character can be the reason for their refusal. The
  // last case is 10 letters but 19 bytes in UTF-8; both lie within the limits.
  const Case cases[] = {
      {std::string(7, 'a'), false},   {std::string(8, 'a'), true}, {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"abc\tdefgh", false},       {"abcd\nefgh", false},
      {"abcdefghi ", true},  // kept with its space: never trimmed
      {"ğüşiöçĞÜŞİ", true},
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    store.put("viewer-123456789", c.stored);
    auto secret = credential_read_secret(store, "viewer-123456789");
    // A refused text is still a successful read: the refusal shows as an empty inner optional, not
    // as an error.
    ASSERT_TRUE(secret.has_value()) << c.stored;
    EXPECT_EQ(secret->has_value(), c.accepted) << c.stored;
    if (c.accepted) {
      EXPECT_EQ(**secret, c.stored);
    }
    EXPECT_EQ(store.credential_read("viewer-123456789").value(), c.stored) << "read keeps any text";
    EXPECT_EQ(store.stored("viewer-123456789"), c.stored) << "a refused text stays stored";
  }
}

TEST(CredentialStoreTest, EveryFailureHasItsOneText) {
  struct Case {
    Action failing;
    std::string read, write, remove;  // the message of each operation
  };
  // An empty string means that the operation must succeed. A failing Open reaches all three
  // operations with the same text, the other failures only their own.
  const Case cases[] = {
      {Action::Open, "Anahtar zincirine ulaşılamadı: boom", "Anahtar zincirine ulaşılamadı: boom",
       "Anahtar zincirine ulaşılamadı: boom"},
      {Action::Read, "Anahtar zinciri okunamadı: boom", "", ""},
      {Action::Write, "", "Anahtar zincirine yazılamadı: boom", ""},
      {Action::Remove, "", "", "Anahtar zincirinden silinemedi: boom"},
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    store.put("unattended-password", "stored text");
    store.fail(c.failing, "boom");
    auto read = store.credential_read("unattended-password");
    auto secret = credential_read_secret(store, "unattended-password");
    auto written = store.credential_write("unattended-password", "new text");
    // The same write again: a set failure has to hold for repeated calls, not for the first alone.
    auto written_secret = store.credential_write("unattended-password", "new text");
    auto removed = store.credential_delete("unattended-password");
    EXPECT_EQ(read ? "" : read.error().message(), c.read);
    EXPECT_EQ(secret ? "" : secret.error().message(), c.read);
    EXPECT_EQ(written ? "" : written.error().message(), c.write);
    EXPECT_EQ(written_secret ? "" : written_secret.error().message(), c.write);
    EXPECT_EQ(removed ? "" : removed.error().message(), c.remove);
  }
}

TEST(CredentialStoreTest, ViewerEntryNames) {
  // The smallest and the largest number of nine digits.
  EXPECT_EQ(viewer_entry(100000000), "viewer-100000000");
  EXPECT_EQ(viewer_entry(999999999), "viewer-999999999");
}

}  // namespace
}  // namespace qerno::desktop
