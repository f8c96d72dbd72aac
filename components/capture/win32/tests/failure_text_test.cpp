// A failed call's one line, with the system's own message where it has one.
#include "win32_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "qerno/runtime/win32_text.h"

namespace qerno::capture::win32 {
namespace {

TEST(FailureTextTest, TheCallTheSystemsMessageAndTheCode) {
  const std::string message = runtime::win32::system_message(ERROR_INVALID_PARAMETER);
  ASSERT_FALSE(message.empty());
  const struct {
    const char* name;
    unsigned long code;
    std::string text;
  } cases[] = {
      {"with a message", ERROR_INVALID_PARAMETER, "BitBlt failed: " + message + " (error 87)"},
      {"without one", 0x3FFFFFFF, "BitBlt failed (error 1073741823)"},
      {"without a code", 0, "BitBlt failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text("BitBlt", c.code), c.text);
  }
}

}  // namespace
}  // namespace qerno::capture::win32
