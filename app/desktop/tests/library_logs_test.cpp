// The GLib-based libraries' log records reach the program's logger, under
// its filter, with the library's log domain as the target.
#include "qerno/desktop/library_logs.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "qerno/runtime_testing/log_capture.h"

namespace qerno::desktop {
namespace {

// Sends six records through two GLib interfaces into one capture: the three warnings must arrive
// and the three lesser records must not.
TEST(LibraryLogsTest, GLibRecordsGoToTheLoggerUnderItsFilter) {
  route_library_logs();
  runtime_testing::LogCapture capture;  // filter "warn"
  // The format is filled in on the way, so the capture is searched for "keyring locked: 7".
  g_log_structured("qerno-library", G_LOG_LEVEL_WARNING, "MESSAGE", "keyring locked: %d", 7);
  g_log_structured("qerno-library", G_LOG_LEVEL_MESSAGE, "MESSAGE", "a message");
  g_log_structured("qerno-library", G_LOG_LEVEL_INFO, "MESSAGE", "an information");
  g_log_structured("qerno-library", G_LOG_LEVEL_DEBUG, "MESSAGE", "a detail");
  // A null domain leaves the record without a target of its own; its text must arrive all the
  // same.
  g_log_structured(nullptr, G_LOG_LEVEL_WARNING, "MESSAGE", "without a domain");
  g_log("qerno-library", G_LOG_LEVEL_WARNING, "through the old interface: %s", "g_log");
  const auto text = capture.text();
  EXPECT_NE(text.find("qerno-library"), std::string::npos) << text;
  EXPECT_NE(text.find("keyring locked: 7"), std::string::npos) << text;
  EXPECT_NE(text.find("without a domain"), std::string::npos) << text;
  EXPECT_NE(text.find("through the old interface: g_log"), std::string::npos) << text;
  // GLib ranks message, info and debug below warning, so the "warn" filter drops them. A failure
  // prints the record that got through.
  for (const char* filtered : {"a message", "an information", "a detail"}) {
    EXPECT_EQ(text.find(filtered), std::string::npos) << filtered;
  }
}

}  // namespace
}  // namespace qerno::desktop
