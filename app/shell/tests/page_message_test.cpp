#include "qerno/shell/page_message.h"

#include <gtest/gtest.h>

namespace qerno::shell {
namespace {

TEST(PageCall, ReadsTheCommandAndItsArguments) {
  struct Case {
    std::string text;
    bool ok;
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {R"({"cmd":"connect","args":{"id":"1"}})", true, "connect", R"({"id":"1"})"},
      {R"({"cmd":"password_status"})", true, "password_status", "{}"},
      {R"({"cmd":"x","args":[1,2]})", true, "x", "[1,2]"},
      {R"({"cmd":"x","args":null})", true, "x", "null"},
      {R"({"cmd":5})", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"(["cmd","x"])", false, "", ""},
      {R"({"cmd":"x")", false, "", ""},
      {"", false, "", ""},
      {std::string(kMaxCallDepth, '[') + std::string(kMaxCallDepth, ']'), false, "", ""},
      {R"({"cmd":"x","args":)" + std::string(kMaxCallDepth, '[') + std::string(kMaxCallDepth, ']') +
           "}",
       false, "", ""},
      {R"({"cmd":"[[[[","args":"]]]]"})", true, "[[[[", R"("]]]]")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto call = parse_page_call(c.text);
    ASSERT_EQ(call.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(call->command, c.command);
      EXPECT_EQ(call->args, nlohmann::json::parse(c.args));
    }
  }
}

}  // namespace
}  // namespace qerno::shell
