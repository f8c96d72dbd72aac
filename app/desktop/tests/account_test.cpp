// The stored session's text, the restore at start-up, the device name and
// the forced-refresh spacing: no network.
#include "qerno/desktop/account.h"
#include "account_test_data.h"
#include "account_test_print.h"
#include "qerno/desktop/account_service.h"
#include "qerno/desktop/account_settings.h"
#include "qerno/desktop/credential_store_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace qerno::desktop {
namespace {

using desktop_testing::kToken;

std::string nested_array(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(StoredText, WritesOneCompactLineInFieldOrder) {
  const Stored stored(1, "https://example.com", "ada_7", kToken);
  EXPECT_EQ(encode_stored(stored), R"({"v":1,"base":"https://example.com","username":"ada_7",)"
                                   R"("token":")" +
                                       kToken + R"("})");
  EXPECT_EQ(encode_stored(Stored(1, "https://x\"y", "a\\b", "t\n")),
            R"({"v":1,"base":"https://x\"y","username":"a\\b","token":"t\n"})");
  EXPECT_EQ(parse_stored(encode_stored(stored)), stored);
}

TEST(StoredText, ReadsWhatTheRulesAllowAndNothingElse) {
  const std::string t = kToken;
  const Stored ada(1, "https://b", "ada", t);
  const struct {
    std::string name;
    std::string text;
    std::optional<Stored> expected;
  } cases[] = {
      {"keys in another order",
       R"({"token":")" + t + R"(","username":"ada","base":"https://b","v":1})", ada},
      {"blanks around", " \t\r\n" + encode_stored(ada) + "\n ", ada},
      {"unknown key skipped",
       R"({"v":1,"x":[{"v":2}],"base":"https://b","username":"ada","token":")" + t + R"("})", ada},
      {"array form", R"([1,"https://b","ada",")" + t + R"("])", ada},
      {"version 0 is readable",
       R"({"v":0,"base":"https://b","username":"ada","token":")" + t + R"("})",
       Stored(0, "https://b", "ada", t)},
      {"version 255", R"([255,"https://b","ada",")" + t + R"("])",
       Stored(255, "https://b", "ada", t)},
      {"token twice",
       R"({"v":1,"base":"https://b","username":"ada","token":"x","token":")" + t + R"("})",
       std::nullopt},
      {"v twice", R"({"v":1,"v":1,"base":"https://b","username":"ada","token":")" + t + R"("})",
       std::nullopt},
      {"token missing", R"({"v":1,"base":"https://b","username":"ada"})", std::nullopt},
      {"array of three", R"([1,"https://b","ada"])", std::nullopt},
      {"array of five", R"([1,"https://b","ada",")" + t + R"(",0])", std::nullopt},
      {"version 256", R"([256,"https://b","ada",")" + t + R"("])", std::nullopt},
      {"version -1", R"([-1,"https://b","ada",")" + t + R"("])", std::nullopt},
      {"version 1.0", R"([1.0,"https://b","ada",")" + t + R"("])", std::nullopt},
      {"version as text", R"(["1","https://b","ada",")" + t + R"("])", std::nullopt},
      {"token a number", R"([1,"https://b","ada",5])", std::nullopt},
      {"text after the value", encode_stored(ada) + " x", std::nullopt},
      {"two values", encode_stored(ada) + encode_stored(ada), std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF" + encode_stored(ada), std::nullopt},
      {"not JSON", "qernomail", std::nullopt},
      {"empty", "", std::nullopt},
      {"a string", R"("x")", std::nullopt},
      {"unknown key nested 128 deep",
       R"({"v":1,"x":)" + nested_array(127, "0") +
           R"(,"base":"https://b","username":"ada","token":")" + t + R"("})",
       ada},
      {"unknown key nested 129 deep",
       R"({"v":1,"x":)" + nested_array(128, "0") +
           R"(,"base":"https://b","username":"ada","token":")" + t + R"("})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_stored(c.text), c.expected);
  }
}

TEST(StoredText, AReplacedTokenLeavesNoCopyBehind) {
  // The buffer of a replaced session's token can end up with the record it
  // was replaced from; none of its bytes may still hold the old token.
  const std::string old_token(kToken);
  const std::string new_token = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm_-9";
  for (const bool by_move : {true, false}) {
    SCOPED_TRACE(by_move ? "move" : "copy");
    Stored held(1, "https://a.example", "ada_7", old_token);
    Stored replacement(1, "https://a.example", "ada_7", new_token);
    const char* old_buffer = held.token.data();
    if (by_move) {
      held = std::move(replacement);
    } else {
      held = replacement;
    }
    EXPECT_EQ(held.token, new_token);
    // Wherever the old buffer went, it is one of these two live strings'.
    for (const std::string* owner : {&held.token, &replacement.token}) {
      if (owner->data() == old_buffer) {
        const std::string_view bytes(owner->data(), owner->capacity());
        EXPECT_EQ(bytes.find(old_token.substr(1)), std::string_view::npos);
      }
    }
  }
}

TEST(StoredText, OnlyAValidSessionIsUsed) {
  const struct {
    std::string name;
    Stored stored;
    bool usable;
  } cases[] = {
      {"valid", Stored(1, "https://b", "ada_7", kToken), true},
      {"capitals pass the rule after normalising", Stored(1, "https://b", "Alice", kToken), true},
      {"base is not checked here", Stored(1, "ftp://b", "ada", kToken), true},
      {"version 2", Stored(2, "https://b", "ada", kToken), false},
      {"two-letter name", Stored(1, "https://b", "ab", kToken), false},
      {"token of 42", Stored(1, "https://b", "ada", kToken.substr(1)), false},
      {"token of 44", Stored(1, "https://b", "ada", kToken + "a"), false},
      {"token with +", Stored(1, "https://b", "ada", "+" + kToken.substr(1)), false},
      {"token with /", Stored(1, "https://b", "ada", "/" + kToken.substr(1)), false},
      {"token with =", Stored(1, "https://b", "ada", kToken.substr(1) + "="), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_usable_stored(c.stored), c.usable);
  }
}

TEST(AccountRestore, AValidEntryIsRestoredAndLinkIsPending) {
  FakeCredentialStore store;
  const Stored stored(1, "https://b", "Alice", kToken);
  store.put(kSessionEntry, encode_stored(stored));
  const auto account = Account::restore(store, "pc");
  EXPECT_EQ(account->session_snapshot().value(), std::optional<Stored>(stored));
  EXPECT_TRUE(std::holds_alternative<peer::LinkPending>(account->link_value()));
  EXPECT_EQ(account->device_name().value(), "pc");
  EXPECT_EQ(account->cached_assertion().value(), std::nullopt);
}

TEST(AccountRestore, AnInvalidEntryStaysInTheStoreAndSignsOut) {
  for (const std::string& text :
       {encode_stored(Stored(2, "https://b", "ada", kToken)), std::string("{not json"),
        encode_stored(Stored(1, "b", "ab", kToken))}) {
    SCOPED_TRACE(text);
    FakeCredentialStore store;
    store.put(kSessionEntry, text);
    const auto account = Account::restore(store, "pc");
    EXPECT_EQ(account->session_snapshot().value(), std::optional<Stored>());
    EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account->link_value()));
    EXPECT_EQ(store.stored(kSessionEntry), text);
    EXPECT_EQ(store.calls(), FakeCredentialStore::CallLog{"read qernomail-session"});
  }
}

TEST(AccountRestore, AnUnreachableStoreStartsSignedOut) {
  FakeCredentialStore store;
  store.put(kSessionEntry, encode_stored(Stored(1, "https://b", "ada", kToken)));
  store.fail(FakeCredentialStore::Action::Open, "no bus");
  const auto account = Account::restore(store, "pc");
  EXPECT_EQ(account->session_snapshot().value(), std::optional<Stored>());
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account->link_value()));
}

TEST(AccountDeviceName, CleanedAndEmptyFallsBackToTheDefault) {
  FakeCredentialStore store;
  const auto account = Account::restore(store, " default\tname ");
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"  Ada's   PC ", "Ada's PC"},
      {"   ", " default\tname "},
      {"\x01\x02\x7f", " default\tname "},
      {"Büro", "Büro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(account->set_device_name(c.given).has_value());
    EXPECT_EQ(account->device_name().value(), c.kept);
  }
  // Publishes nothing by itself.
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account->link_value()));
}

TEST(AccountForcedRefreshSpacing, AtMostOncePer300Seconds) {
  FakeCredentialStore store;
  const auto account = Account::restore(store, "pc");
  const runtime::Clock::time_point start{std::chrono::hours(5)};
  EXPECT_TRUE(account->begin_forced_refresh(start));
  EXPECT_FALSE(account->begin_forced_refresh(start + std::chrono::seconds(299)));
  EXPECT_FALSE(account->begin_forced_refresh(start + std::chrono::milliseconds(299999)));
  EXPECT_TRUE(account->begin_forced_refresh(start + std::chrono::seconds(300)));
  // Counted from the last one that started.
  EXPECT_FALSE(account->begin_forced_refresh(start + std::chrono::seconds(599)));
  EXPECT_TRUE(account->begin_forced_refresh(start + std::chrono::seconds(600)));
}

TEST(AccountStatusObject, WritesOnlyThePresentKeys) {
  EXPECT_EQ(AccountStatus{}.to_json().dump(), R"({"signedIn":false})");
  AccountStatus signed_in = AccountStatus::signed_in(Stored(1, "https://b", "Alice", kToken));
  EXPECT_EQ(signed_in.to_json(),
            (nlohmann::json{
                {"signedIn", true}, {"address", account_address("Alice")}, {"username", "Alice"}}));
  signed_in.offline = true;
  EXPECT_EQ(signed_in.to_json()["offline"], true);
  AccountStatus ended;
  ended.notice = "n";
  EXPECT_EQ(ended.to_json(), (nlohmann::json{{"signedIn", false}, {"notice", "n"}}));
  EXPECT_EQ(signed_in.to_json().dump().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace qerno::desktop
