#include "qerno/desktop/account_messages.h"

#include "account_test_data.h"
#include "qerno/desktop/account_reply.h"
#include "qerno/desktop/account_settings.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace qerno::desktop {
namespace {

using desktop_testing::kToken;
using nlohmann::json;

const std::string kAddress = account_address("ada_7");

json reply(std::string_view text) {
  const std::vector<std::uint8_t> body(text.begin(), text.end());
  auto value = read_reply_json(body);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json());
}

std::string account_json(std::string_view username = "ada_7", std::string_view address = "") {
  const std::string addr = address.empty() ? kAddress : std::string(address);
  return R"({"username":")" + std::string(username) + R"(","address":")" + addr +
         R"(","state":"active"})";
}

TEST(RequestBodies, SignInMembersInByteOrder) {
  EXPECT_EQ(write_body(sign_in_body("ada", "pass \"word\" \\ \x01", "")),
            R"({"client":"remote","password":"pass \"word\" \\ \u0001","username":"ada"})");
  EXPECT_EQ(write_body(sign_in_body("ada", "şifre çok gizli", "  Ada's   PC\t ")),
            "{\"client\":\"remote\",\"device\":\"Ada's PC\",\"password\":\"\xC5\x9F"
            "ifre \xC3\xA7ok gizli\",\"username\":\"ada\"}");
  // A name of only blanks and controls cleans to nothing: no device member.
  EXPECT_EQ(write_body(sign_in_body("ada", "p", " \x01\t")),
            R"({"client":"remote","password":"p","username":"ada"})");
}

TEST(RequestBodies, SignUpIsByteIdenticalOnAResend) {
  const json body =
      sign_up_body("ada", " padded password ", "0f0e0d0c-0b0a-4908-8706-050403020100");
  const std::string text = write_body(body);
  EXPECT_EQ(text, R"({"acknowledgePending":true,"client":"remote","password":" padded password ",)"
                  R"("requestId":"0f0e0d0c-0b0a-4908-8706-050403020100","username":"ada"})");
  const json copy = body;
  EXPECT_EQ(write_body(copy), text);
}

TEST(RequestBodies, AssertionBodyCarriesTheKey) {
  const auto key = desktop_testing::device_key(7);
  EXPECT_EQ(write_body(assertion_body(key)),
            R"({"deviceKey":")" + relay::encode_device_key(key) + R"("})");
}

TEST(RequestId, Version4TextForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = new_request_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), kRequestIdLen);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64U);
}

TEST(ParseIssued, AcceptsObjectsAndArrays) {
  const Issued expected{{"ada_7", kAddress, "active"}, kToken};
  const std::string texts[] = {
      R"({"account":)" + account_json() + R"(,"token":")" + kToken + R"("})",
      // Unknown members anywhere are ignored.
      R"({"extra":[1,{}],"account":{"state":"active","username":"ada_7","address":")" + kAddress +
          R"(","more":null},"token":")" + kToken + R"("})",
      R"([["ada_7",")" + kAddress + R"(","active"],")" + kToken + R"("])",
      R"([)" + account_json() + R"(,")" + kToken + R"("])",
      // A repeated key keeps its later member.
      R"({"token":"short","account":)" + account_json() + R"(,"token":")" + kToken + R"("})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto issued = parse_issued(reply(text));
    ASSERT_TRUE(issued.has_value());
    EXPECT_EQ(*issued, expected);
  }
}

TEST(ParseIssued, RefusesWhatCannotBeUsed) {
  const auto with_token = [](std::string_view token) {
    return R"({"account":)" + account_json() + R"(,"token":")" + std::string(token) + R"("})";
  };
  const auto with_account = [](std::string account) {
    return R"({"account":)" + account + R"(,"token":")" + kToken + R"("})";
  };
  const std::string texts[] = {
      "null",
      "7",
      R"("text")",
      "true",
      "{}",
      R"({"account":)" + account_json() + "}",
      R"({"token":")" + kToken + R"("})",
      R"({"account":null,"token":")" + kToken + R"("})",
      R"({"account":)" + account_json() + R"(,"token":null})",
      R"([["ada_7",")" + kAddress + R"(","active"],")" + kToken + R"(",3])",
      R"([["ada_7",")" + kAddress + R"(","active"]])",
      R"([["ada_7",")" + kAddress + R"("],")" + kToken + R"("])",
      R"([")" + kToken + R"(",["ada_7",")" + kAddress + R"(","active"]])",
      with_token(kToken.substr(1)),
      with_token(kToken + "A"),
      with_token(kToken.substr(1) + "+"),
      with_token(kToken.substr(1) + "/"),
      with_token(kToken.substr(1) + "="),
      with_token(kToken.substr(1) + "\xC3\xA7"),
      with_account(R"({"username":"ada_7","address":")" + kAddress + R"("})"),
      with_account(R"({"username":"ada_7","address":")" + kAddress + R"(","state":1})"),
      with_account(R"({"username":"ada_7","address":")" + kAddress + R"(","state":null})"),
      with_account(R"({"username":7,"address":")" + kAddress + R"(","state":""})"),
      with_account(account_json("Ada_7")),
      with_account(account_json(" ada_7", " " + kAddress)),
      with_account(account_json("ab", account_address("ab"))),
      with_account(account_json("ada_7", kAddress + ".")),
      with_account(account_json("ada_7", "ada_7@QERNOMAIL.COM")),
      with_account(account_json("ada_7", "ada_7@other.example")),
      with_account(account_json(
          "ada_7@" + std::string(account_mail_domain),
          "ada_7@" + std::string(account_mail_domain) + "@" + std::string(account_mail_domain))),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto issued = parse_issued(reply(text));
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error(), AccountError::bad_reply());
  }
}

TEST(ParseSession, ChecksTheAccount) {
  const auto ok = parse_session(reply(R"({"account":)" + account_json() + "}"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->username, "ada_7");
  EXPECT_TRUE(parse_session(reply("[" + account_json() + "]")).has_value());
  EXPECT_FALSE(parse_session(reply("[" + account_json() + ",1]")).has_value());
  EXPECT_FALSE(parse_session(reply(R"({"account":)" + account_json("Ada_7") + "}")).has_value());
  EXPECT_FALSE(parse_session(reply(R"({"session":)" + account_json() + "}")).has_value());
  EXPECT_FALSE(parse_session(reply(account_json())).has_value());
}

TEST(ParseAnswer, NeedsAnAssertionForThisDevice) {
  const auto key = desktop_testing::device_key(1);
  const std::string assertion = desktop_testing::make_assertion(key, 1700086400);
  const auto ok = parse_answer(reply(R"({"assertion":")" + assertion + R"(","x":1})"), key);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (IssuedAssertion{assertion, 1700086400}));
  EXPECT_TRUE(parse_answer(reply(R"([")" + assertion + R"("])"), key).has_value());

  const std::string other =
      desktop_testing::make_assertion(desktop_testing::device_key(2), 1700086400);
  const std::string refused[] = {
      R"({"assertion":")" + other + R"("})",
      R"({"assertion":")" + assertion.substr(1) + R"("})",
      R"({"assertion":")" + assertion + R"(x"})",
      R"({"assertion":7})",
      R"({"token":")" + assertion + R"("})",
      R"([")" + assertion + R"(",1])",
      "null",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const auto answer = parse_answer(reply(text), key);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), AccountError::bad_reply());
  }
}

TEST(ReadReplyJson, AnyValueWithinTheNestingCap) {
  const auto read = [](std::string_view text) {
    return read_reply_json(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  EXPECT_EQ(read("null"), json(nullptr));
  EXPECT_EQ(read(" \r\n\t\"x\" "), json("x"));
  EXPECT_EQ(read(R"({"a":1,"a":2})"), json({{"a", 2}}));
  EXPECT_TRUE(read(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_FALSE(read(std::string(129, '[') + std::string(129, ']')).has_value());
  EXPECT_TRUE(read(std::string(127, '[') + "{}" + std::string(127, ']')).has_value());
  EXPECT_FALSE(read(std::string(128, '[') + "{}" + std::string(128, ']')).has_value());
  EXPECT_FALSE(read(std::string(100000, '[')).has_value());
  EXPECT_FALSE(read("").has_value());
  EXPECT_FALSE(read("  ").has_value());
  EXPECT_FALSE(read("{} {}").has_value());
  EXPECT_FALSE(read("\xEF\xBB\xBFnull").has_value());
  EXPECT_FALSE(read(std::string_view("null\0", 5)).has_value());
  EXPECT_FALSE(read(std::string_view("\"a\0\"", 4)).has_value());
  EXPECT_FALSE(read("/* c */ 1").has_value());
  EXPECT_FALSE(read("\"\xC3\"").has_value());
  EXPECT_FALSE(read("NaN").has_value());
}

TEST(SortReply, StatusAndBody) {
  using Sorted = std::expected<std::optional<json>, AccountError>;
  const auto value = [](json v) { return Sorted(std::optional<json>(std::move(v))); };
  const auto error = [](AccountError e) { return Sorted(std::unexpected(std::move(e))); };
  const auto raw = [](std::uint16_t status, std::string_view body) {
    return RawReply{status, std::vector<std::uint8_t>(body.begin(), body.end()), std::nullopt};
  };
  EXPECT_EQ(sort_reply(raw(200, "null")), value(json(nullptr)));
  EXPECT_EQ(sort_reply(raw(201, R"({"a":1})")), value(json({{"a", 1}})));
  EXPECT_EQ(sort_reply(raw(204, "not json")), Sorted(std::optional<json>()));
  EXPECT_EQ(sort_reply(raw(200, "")), error(AccountError::bad_reply()));
  EXPECT_EQ(sort_reply(raw(299, "<html>")), error(AccountError::bad_reply()));
  EXPECT_EQ(sort_reply(raw(302, "")), error(AccountError::status(302)));
  EXPECT_EQ(sort_reply(raw(199, "null")), error(AccountError::status(199)));
  EXPECT_EQ(sort_reply(raw(300, "null")), error(AccountError::status(300)));
  RawReply limited = raw(429, R"({"error":"slow"})");
  limited.retry_after = "+7";
  EXPECT_EQ(sort_reply(limited), error(AccountError::status(429, "slow", 7)));
  // Over the cap: a bad reply whatever the status.
  const std::string big = "\"" + std::string(kMaxReplyBodyBytes - 1, 'a') + "\"";
  EXPECT_EQ(sort_reply(raw(401, big)), error(AccountError::bad_reply()));
  EXPECT_EQ(sort_reply(raw(204, big)), error(AccountError::bad_reply()));
  const std::string exact = "\"" + std::string(kMaxReplyBodyBytes - 2, 'a') + "\"";
  EXPECT_EQ(sort_reply(raw(401, exact)), error(AccountError::status(401)));
  EXPECT_TRUE(sort_reply(raw(200, exact)).has_value());
}

}  // namespace
}  // namespace qerno::desktop
