/*
 * Checks how ArgReader turns a command's JSON arguments into typed values or into a refusal with
 * an exact text. Each test parses literal JSON, builds a reader from a command name and those
 * arguments, and asks it for single keys; the name shows up again in the refusal texts. Plain
 * values come first, then optional text and arguments that are no object. Input events come last,
 * as a variant whose alternative and fields are both compared.
 */
#include "qerno/desktop/command_args.h"

#include <gtest/gtest.h>

namespace qerno::desktop {
namespace {

using nlohmann::json;

TEST(ArgReaderTest, TypesAreStrict) {
  // 4294967295 is the largest value of 32 bits and 4294967296 the first beyond it. The parser
  // keeps 5.0 and 1e3 as floating point, so they are refused by type although both are whole
  // numbers.
  const json args = json::parse(R"({
    "text": "abc", "flag": true, "zero": 0, "max": 4294967295, "over": 4294967296,
    "negative": -1, "fraction": 2.5, "whole_float": 5.0, "exponent": 1e3,
    "digits": "123456789", "null": null, "list": [1], "object": {}
  })");
  ArgReader reader("set_favorite", args);
  EXPECT_EQ(reader.text("text"), "abc");
  EXPECT_EQ(reader.flag("flag"), true);
  EXPECT_EQ(reader.number32("zero"), 0u);
  EXPECT_EQ(reader.number32("max"), 4294967295u);

  struct Refusal {
    std::expected<std::uint32_t, std::string> got;
    std::string text;
  };
  // An integer out of range is an invalid value, another JSON type an invalid type, and an absent
  // key has a text of its own. Floats are printed from the parsed number, so 1e3 shows up as
  // 1000.0.
  const Refusal numbers[] = {
      {reader.number32("over"),
       "invalid args `over` for command `set_favorite`: invalid value: integer `4294967296`, "
       "expected u32"},
      {reader.number32("negative"),
       "invalid args `negative` for command `set_favorite`: invalid value: integer `-1`, "
       "expected u32"},
      {reader.number32("fraction"),
       "invalid args `fraction` for command `set_favorite`: invalid type: floating point `2.5`, "
       "expected u32"},
      {reader.number32("whole_float"),
       "invalid args `whole_float` for command `set_favorite`: invalid type: floating point "
       "`5.0`, expected u32"},
      {reader.number32("exponent"),
       "invalid args `exponent` for command `set_favorite`: invalid type: floating point "
       "`1000.0`, expected u32"},
      {reader.number32("digits"),
       "invalid args `digits` for command `set_favorite`: invalid type: string \"123456789\", "
       "expected u32"},
      {reader.number32("absent"),
       "invalid args `absent` for command `set_favorite`: command set_favorite missing required "
       "key absent"},
  };
  for (const auto& row : numbers) {
    ASSERT_FALSE(row.got.has_value()) << row.text;
    EXPECT_EQ(row.got.error(), row.text);
  }
  // Nothing is converted: 0 is neither text nor false, and null is a wrong type for a required
  // key.
  EXPECT_FALSE(reader.text("zero").has_value());
  EXPECT_FALSE(reader.text("null").has_value());
  EXPECT_FALSE(reader.flag("text").has_value());
  EXPECT_FALSE(reader.flag("zero").has_value());
  EXPECT_FALSE(reader.flag("null").has_value());
  EXPECT_EQ(reader.flag("list").error(),
            "invalid args `list` for command `set_favorite`: invalid type: sequence, expected a "
            "boolean");
}

TEST(ArgReaderTest, OptionalTextIsNoneWhenAbsentOrNull) {
  const json args = json::parse(R"({"a": null, "b": "name", "c": 3})");
  ArgReader reader("start_sharing", args);
  EXPECT_EQ(reader.optional_text("a").value(), std::nullopt);
  EXPECT_EQ(reader.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(reader.optional_text("b").value(), std::optional<std::string>("name"));
  // A number is refused rather than read as none; only null and absence mean that.
  EXPECT_FALSE(reader.optional_text("c").has_value());
}

TEST(ArgReaderTest, ArgumentsThatAreNoObjectMissEveryKey) {
  // An array, a bare string and null have no keys, so the refusal is the one for a missing key and
  // not a complaint about the type of the whole.
  for (const auto& args : {json::array({1, 2}), json("raw"), json(nullptr)}) {
    ArgReader reader("stop_sharing", args);
    EXPECT_EQ(reader.text("relay").error(),
              "invalid args `relay` for command `stop_sharing`: command stop_sharing missing "
              "required key relay");
  }
}

TEST(ArgReaderTest, InputEvents) {
  struct Row {
    const char* event;
    std::optional<UiInput> expected;
  };
  // Extra keys do not matter, but the type name is matched with its case. A button has to be a
  // JSON integer that fits 8 bits: 255 passes, while 256, -1 and 1.0 do not. Coordinates take
  // integers and floats alike.
  const Row rows[] = {
      {R"({"type":"move","x":0,"y":1,"down":true})", UiMove{0, 1}},
      {R"({"type":"move","x":0.25,"y":1e-1})", UiMove{0.25, 0.1}},
      {R"({"type":"button","button":2,"down":false})", UiButton{2, false}},
      {R"({"type":"button","button":255,"down":true})", UiButton{255, true}},
      {R"({"type":"wheel","dx":-3.5,"dy":120})", UiWheel{-3.5, 120}},
      {R"({"type":"key","key":"Enter","down":true,"x":4})", UiKey{"Enter", true}},
      {R"({"type":"move","x":0})", std::nullopt},
      {R"({"type":"Move","x":0,"y":1})", std::nullopt},
      {R"({"x":0,"y":1})", std::nullopt},
      {R"({"type":3,"x":0,"y":1})", std::nullopt},
      {R"({"type":"move","x":"0","y":1})", std::nullopt},
      {R"({"type":"button","button":1.0,"down":true})", std::nullopt},
      {R"({"type":"button","button":1e0,"down":true})", std::nullopt},
      {R"({"type":"button","button":-1,"down":true})", std::nullopt},
      {R"({"type":"button","button":256,"down":true})", std::nullopt},
      {R"({"type":"button","button":0,"down":1})", std::nullopt},
      {R"({"type":"key","key":5,"down":true})", std::nullopt},
      {R"({"type":"key","key":"a"})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("move")", std::nullopt},
      {R"([{"type":"move","x":0,"y":0}])", std::nullopt},
  };
  // Different alternatives are unequal at once, so the std::get calls on b below cannot throw.
  // Exact comparison of doubles works because 1e-1 in JSON and 0.1 in C++ give the same value.
  auto same = [](const UiInput& a, const UiInput& b) {
    if (a.index() != b.index())
      return false;
    if (auto* m = std::get_if<UiMove>(&a)) {
      auto& n = std::get<UiMove>(b);
      return m->x == n.x && m->y == n.y;
    }
    if (auto* m = std::get_if<UiButton>(&a)) {
      auto& n = std::get<UiButton>(b);
      return m->button == n.button && m->down == n.down;
    }
    if (auto* m = std::get_if<UiWheel>(&a)) {
      auto& n = std::get<UiWheel>(b);
      return m->dx == n.dx && m->dy == n.dy;
    }
    // What is left must be a key; an alternative added to UiInput without a branch above would
    // make std::get throw here.
    auto& m = std::get<UiKey>(a);
    auto& n = std::get<UiKey>(b);
    return m.key == n.key && m.down == n.down;
  };
  for (const auto& row : rows) {
    json args{{"event", json::parse(row.event)}};
    auto got = ArgReader("send_input", args).input_event("event");
    if (row.expected) {
      ASSERT_TRUE(got.has_value()) << row.event << ": " << got.error();
      EXPECT_TRUE(same(*got, *row.expected)) << row.event;
    } else {
      ASSERT_FALSE(got.has_value()) << row.event;
      // Only the common start is compared, because the reason after it differs between the rows.
      EXPECT_TRUE(got.error().starts_with("invalid args `event` for command `send_input`: "))
          << got.error();
    }
  }
}

}  // namespace
}  // namespace qerno::desktop
