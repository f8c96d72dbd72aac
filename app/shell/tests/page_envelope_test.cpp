#include "page_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qerno::shell {
namespace {

TEST(PageEnvelope, EveryAnswerIsOneEnvelopeAndEveryRejectionOneText) {
  struct Case {
    Answer answer;
    const char* envelope;
  };
  const Case cases[] = {
      {{true, nlohmann::json::parse(R"({"list":[1,"ş",null]})")},
       R"({"ok":{"list":[1,"ş",null]}})"},
      {{true, nullptr}, R"({"ok":null})"},
      {{false, "Kod yanlış."}, R"({"err":"Kod yanlış."})"},
      // Whatever else a rejection holds, the page gets its text.
      {{false, nlohmann::json::array({1, 2})}, R"({"err":"[1,2]"})"},
      // Text that is not UTF-8 is answered all the same, the bad bytes replaced.
      {{true, "a\xff"}, "{\"ok\":\"a\xEF\xBF\xBD\"}"},
      {{false, "b\xc3"}, "{\"err\":\"b\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(answer_envelope(c.answer), c.envelope);
  }
}

// What the page's JSON.parse(<literal>) yields: the literal is read as a
// script string, then that text as JSON.
TEST(PageEnvelope, ScriptDataIsAnAsciiLiteralThatReadsBackAsTheSameData) {
  const auto values = {
      nlohmann::json::parse(R"({"__proto__": {"polluted": true}, "constructor": "x"})"),
      nlohmann::json("a\u2028b\u2029c\n</script><script>window.broken = 1;</script>"),
      nlohmann::json("\"); window.broken = 1; (\""),
      nlohmann::json::parse(R"([1.5, -0, 9007199254740991, null, "ş"])"),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    const auto script = script_data(value);
    const std::string open = "JSON.parse(";
    ASSERT_EQ(script.rfind(open, 0), 0u);
    ASSERT_EQ(script.back(), ')');
    const auto literal = script.substr(open.size(), script.size() - open.size() - 1);
    EXPECT_TRUE(std::all_of(literal.begin(), literal.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    const auto text = nlohmann::json::parse(literal);
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(nlohmann::json::parse(text.get<std::string>()), value);
  }
}

}  // namespace
}  // namespace qerno::shell
