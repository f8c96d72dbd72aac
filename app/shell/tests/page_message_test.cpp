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

TEST(ChannelPath, ReadsOnlyAPlainChannelNumber) {
  EXPECT_EQ(parse_channel_path("/channel/1"), 1u);
  EXPECT_EQ(parse_channel_path("/channel/9007199254740991"), 9007199254740991ULL);
  for (const char* bad : {"/channel/", "/channel/01", "/channel/-1", "/channel/1a", "/channel/1/",
                          "/chan/1", "channel/1", "/channel/99999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_channel_path(bad));
  }
}

}  // namespace
}  // namespace qerno::shell
