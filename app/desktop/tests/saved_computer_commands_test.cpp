// The commands' view of the saved computers over the store's own operations.
#include <gtest/gtest.h>

#include "qerno/desktop/credential_store_fake.h"
#include "qerno/desktop/saved_computer_commands.h"
#include "qerno/desktop/viewer_events.h"
#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop {
namespace {

// Takes one computer through its whole life: remembered with a password, loaded again, its
// password flag cleared, then removed. Each step checks the state that the one before it left.
TEST(SavedComputerCommandsTest, ARememberedConnectionIsSavedAnnouncedAndClearedAgain) {
  runtime_testing::TestFolder folder;
  auto keyring = std::make_shared<FakeCredentialStore>();
  shell_testing::FakeApp app(folder.path());
  proto::HostInfo host;
  host.name = "Ofis";
  host.os = "Linux";
  {
    // This handle ends with the block, so the checks after it read a list loaded anew from the
    // folder.
    auto computers = SavedComputerCommands::load(folder.path(), keyring);
    EXPECT_EQ(computers->list().value(), nlohmann::json::array());
    computers->remember(app, 123456789, host, std::string_view("parola-1"));
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].name, kComputersChanged);
    // The keyring entry is named "viewer-" followed by the ID.
    EXPECT_EQ(keyring->stored("viewer-123456789"), "parola-1");
  }
  // Loaded again from the data folder.
  auto computers = SavedComputerCommands::load(folder.path(), keyring);
  auto listed = computers->list().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("name", ""), "Ofis");
  // The fallback is the opposite of the expected value, so a missing key fails the check too.
  EXPECT_EQ(listed[0].value("savedPassword", false), true);

  // Clearing the flag leaves the entry to the caller.
  ASSERT_TRUE(computers->clear_saved_password(123456789).has_value());
  EXPECT_EQ(computers->list().value()[0].value("savedPassword", true), false);
  EXPECT_EQ(keyring->stored("viewer-123456789"), "parola-1");
  // A valid ID that is not in the list is an error here, not a silent success.
  EXPECT_EQ(computers->clear_saved_password(987654321).error().message(),
            "Bu bilgisayar listede yok.");

  ASSERT_TRUE(computers->remove(123456789).has_value());
  EXPECT_EQ(computers->list().value(), nlohmann::json::array());
}

}  // namespace
}  // namespace qerno::desktop
