/*
 * Runs the account client and its calls (sign in, sign up, check session, issue assertion) against
 * a fake service on this computer. A test sets the reply, runs the call on its own event loop,
 * then compares both the result and the request the service logged. The service is shared by the
 * fixture's tests, while loop, pool, clock and transport are new for each. Time limits follow a
 * manual clock, so a test reaches them by advancing it, not by waiting. Tests that need a
 * plain-HTTP service, or only the rules for base addresses, build their own transport.
 */
#include "qerno/desktop/account_client.h"

#include "account_test_data.h"
#include "fake_account_service.h"
#include "qerno/desktop/account_settings.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>

namespace qerno::desktop {
namespace {

using desktop_testing::FakeAccountService;
using desktop_testing::kToken;
using nlohmann::json;
using runtime_testing::run_until;
using runtime_testing::run_until_done;
using runtime_testing::start;
using Value = AccountResult<std::optional<json>>;

// The address is computed from the user name by `account_address`, so the record is consistent and
// passes the client's checks.
const std::string kAccount =
    R"({"username":"ada_7","address":")" + account_address("ada_7") + R"(","state":"active"})";
// Arrays inside arrays, `depth` levels deep with the innermost empty: `nested(3)` is `[[[]]]`. It
// is the parsed form of `depth` opening brackets followed by as many closing ones.
json nested(std::size_t depth) {
  json value = json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    value = json::array({std::move(value)});
  }
  return value;
}

// A list of header lines for the fake service (an array of pairs: nlohmann
// would take a braced list of pairs for an object).
json headers(std::initializer_list<std::pair<std::string, std::string>> lines) {
  json out = json::array();
  for (const auto& [name, value] : lines) {
    out.push_back(json::array({name, value}));
  }
  return out;
}

// Must stay below `kAccount`: constants of one source file are initialised from top to bottom, and
// this one copies the other's text.
const std::string kIssued = R"({"account":)" + kAccount + R"(,"token":")" + kToken + R"("})";

// One fake service over HTTPS for the whole program; each test sets its
// replies.
class AccountClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<FakeAccountService>(); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    // A fatal failure in `SetUp` keeps the test body from running, so a service that did not start
    // gives this one message and not a string of connection errors.
    ASSERT_NE(service_->port(), 0) << "the fake account service did not start";
  }

  // The host has to be "localhost", the name in the service's certificate. The numeric address
  // would fail verification.
  std::string local_base() const { return "https://localhost:" + std::to_string(service_->port()); }

  AccountClient client(const AccountTransport& transport, const std::string& base) {
    auto made = AccountClient::create(base, transport);
    // The streamed part is evaluated only when the check fails, so `error()` is not called on a
    // client that was made.
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }
  AccountClient client() { return client(transport_, local_base()); }

  // Runs `op` on this thread's loop to its end.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_testing::run_until_done(ctx_, std::move(op));
  }

  // One call without a body, for tests that care only about the reply. The result tells three
  // things apart: an error, success without a value (204), and a JSON value, which may itself be
  // null.
  Value request(HttpMethod method = HttpMethod::Get) {
    const AccountClient c = client();
    return run(c.request(method, "/api/app/session", std::nullopt, std::nullopt));
  }

  // Header names (lower case) and values of the one request logged.
  static std::map<std::string, std::string> only_request_headers() {
    const auto logged = service_->requests();
    EXPECT_EQ(logged.size(), 1U);
    std::map<std::string, std::string> headers;
    // EXPECT records a failure but carries on, so this return keeps `logged[0]` from being read
    // out of an empty log.
    if (logged.empty()) {
      return headers;
    }
    EXPECT_EQ(logged[0]["version"], "HTTP/1.1");
    for (const auto& pair : logged[0]["headers"]) {
      std::string name = pair[0];
      for (char& c : name) {
        // Header names are compared without regard to case. The cast to unsigned char is needed
        // because `tolower` is undefined for negative values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // A map would hide a header sent twice, as the later value replaces the earlier, so repeats
      // are caught before storing.
      EXPECT_FALSE(headers.contains(name)) << "repeated header " << name;
      headers[name] = pair[1];
    }
    return headers;
  }

  // The bytes of one logged request body. An index past the log is reported as a failure and gives
  // an empty string, so the caller's comparison can go on.
  static std::string logged_body(std::size_t index) {
    const auto logged = service_->requests();
    if (index >= logged.size()) {
      ADD_FAILURE() << "no request " << index;
      return {};
    }
    std::string body;
    // The log holds the body as hex, two digits to a byte: "7b7d" becomes "{}".
    const std::string hex = logged[index]["body"];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return body;
  }

  static std::unique_ptr<FakeAccountService> service_;
  // The loop first: the pool, destroyed before it, hands finished transfers
  // back to it.
  boost::asio::io_context ctx_;
  runtime::BlockingPool pool_{2};
  runtime::ManualClock clock_;
  // Declared last because it is built from `clock_` and `pool_`: members are constructed in this
  // order and destroyed in reverse, so both exist for as long as the transport does.
  AccountTransport transport_{clock_, pool_, service_->ca_file()};
};

std::unique_ptr<FakeAccountService> AccountClientTest::service_;

TEST_F(AccountClientTest, SendsExactlyTheHeadersAndBody) {
  service_->set_reply({{"status", 200}, {"body", kIssued}});
  const AccountClient c = client();
  const json body = sign_in_body("ada_7", "correct horse battery", "Ada's PC");
  const auto issued = run(sign_in(c, body));
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->token, kToken);
  EXPECT_EQ(issued->account.username, "ada_7");

  const auto logged = service_->requests();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["method"], "POST");
  EXPECT_EQ(logged[0]["path"], "/api/app/sessions");
  // The whole map is compared, so a header too many fails as surely as a missing one. There is no
  // authorization line here, since signing in comes before any token. The length is taken from
  // `write_body`, the same text the body is checked against.
  const std::map<std::string, std::string> expected = {
      {"host", "localhost:" + std::to_string(service_->port())},
      {"user-agent", "qerno-remote/0.1.0"},
      {"accept", "application/json"},
      {"x-qerno-client", "remote"},
      {"content-type", "application/json"},
      {"content-length", std::to_string(write_body(body).size())},
  };
  EXPECT_EQ(only_request_headers(), expected);
  EXPECT_EQ(logged_body(0), write_body(body));
}

TEST_F(AccountClientTest, TokenCallsCarryABearerAndNoBody) {
  service_->set_reply({{"status", 200}, {"body", R"({"account":)" + kAccount + "}"}});
  const AccountClient c = client();
  const auto account = run(check_session(c, kToken));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->address, account_address("ada_7"));
  const auto logged = service_->requests();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["method"], "GET");
  EXPECT_EQ(logged[0]["path"], "/api/app/session");
  // Neither a content type nor a content length may appear, as nothing is sent. The same map is
  // used again below for the DELETE, which must look alike.
  const std::map<std::string, std::string> expected = {
      {"host", "localhost:" + std::to_string(service_->port())},
      {"user-agent", "qerno-remote/0.1.0"},
      {"accept", "application/json"},
      {"x-qerno-client", "remote"},
      {"authorization", "Bearer " + kToken},
  };
  EXPECT_EQ(only_request_headers(), expected);
  EXPECT_EQ(logged_body(0), "");

  // Setting a reply also starts a new log: below, one request is expected although the GET came
  // before it.
  service_->set_reply({{"status", 204}});
  EXPECT_TRUE(run(c.end_session(kToken)).has_value());
  const auto ended = service_->requests();
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0]["method"], "DELETE");
  EXPECT_EQ(ended[0]["path"], "/api/app/session");
  EXPECT_EQ(only_request_headers(), expected);
}

// Tries the three methods both with and without a body, six requests in all, so that no method
// drops a body or invents one.
TEST_F(AccountClientTest, EachMethodWithAndWithoutABody) {
  const struct {
    HttpMethod method;
    std::string name;
  } methods[] = {
      {HttpMethod::Get, "GET"},
      {HttpMethod::Post, "POST"},
      {HttpMethod::Delete, "DELETE"},
  };
  const json body = {{"a", 1}};
  for (const auto& m : methods) {
    for (const bool with_body : {false, true}) {
      SCOPED_TRACE(m.name + (with_body ? " with a body" : " without a body"));
      // The body is the JSON text "null" because a 200 reply without any body counts as a bad
      // reply and the call would fail.
      service_->set_reply({{"status", 200}, {"body", "null"}});
      const AccountClient c = client();
      const auto sent = with_body ? std::optional<json>(body) : std::nullopt;
      EXPECT_TRUE(run(c.request(m.method, "/x", std::nullopt, sent)).has_value());
      const auto logged = service_->requests();
      ASSERT_EQ(logged.size(), 1U);
      EXPECT_EQ(logged[0]["method"], m.name);
      EXPECT_EQ(logged_body(0), with_body ? write_body(body) : "");
      const auto headers = only_request_headers();
      // The body's size must be announced up front, not sent in chunks, whatever the method.
      EXPECT_FALSE(headers.contains("transfer-encoding"));
      if (with_body) {
        EXPECT_EQ(headers.at("content-type"), "application/json");
      } else {
        EXPECT_FALSE(headers.contains("content-type"));
      }
    }
  }
}

TEST_F(AccountClientTest, SignUpResendIsByteIdentical) {
  // The list has a single reply, and it answers both sign-ups below.
  service_->set_replies(json::array({{{"status", 200}, {"body", kIssued}}}));
  const AccountClient c = client();
  const auto id = new_request_id();
  ASSERT_TRUE(id.has_value());
  // Built once and sent twice. The request id lives in the body, so a resend must reuse this
  // object: building it again with a new id would make it a different request.
  const json body = sign_up_body("ada_7", "correct horse battery", *id);
  EXPECT_TRUE(run(sign_up(c, body)).has_value());
  EXPECT_TRUE(run(sign_up(c, body)).has_value());
  ASSERT_EQ(service_->requests().size(), 2U);
  EXPECT_EQ(service_->requests()[0]["path"], "/api/app/accounts");
  // Compares raw bytes, which is stricter than equal JSON: a changed key order or spacing would
  // fail.
  EXPECT_EQ(logged_body(0), logged_body(1));
  EXPECT_NE(logged_body(0).find(*id), std::string::npos);
}

TEST_F(AccountClientTest, AssertionForThisDeviceOnly) {
  const auto key = desktop_testing::device_key(3);
  const std::string assertion = desktop_testing::make_assertion(key, 1800000000);
  service_->set_reply({{"status", 200}, {"body", R"({"assertion":")" + assertion + R"("})"}});
  const AccountClient c = client();
  const auto answer = run(issue_assertion(c, kToken, key));
  ASSERT_TRUE(answer.has_value());
  // The reply carries only the assertion text, so the time 1800000000 must have been read out of
  // the assertion.
  EXPECT_EQ(*answer, (IssuedAssertion{assertion, 1800000000}));
  EXPECT_EQ(service_->requests()[0]["path"], "/api/app/remote-assertion");
  EXPECT_EQ(logged_body(0), write_body(assertion_body(key)));

  // The service still answers with the assertion made for key 3. It is well formed, but the caller
  // asked for key 4, so the client must refuse it.
  const auto other = run(issue_assertion(c, kToken, desktop_testing::device_key(4)));
  EXPECT_EQ(other, std::unexpected(AccountError::bad_reply()));
}

// Covers the order of the checks as well as their results. An oversized body is a bad reply even
// under 401, so size is judged before status. A 500 whose body is not JSON still reports its
// status, only without a code. What breaks off or is not valid HTTP counts as unreachable, not as
// a bad reply.
TEST_F(AccountClientTest, RepliesSortedByStatusAndBody) {
  const struct {
    std::string name;
    // With `body_size` the service sends a JSON string of that many bytes: 16384 is two quotes
    // around 16382 letters, the largest body accepted. One byte more is refused.
    json reply;
    // For 429 the last argument is the wait in seconds. Blanks and a plus sign are allowed ("  +30
    // \t" gives 30), the first of two headers counts, and 999999 is cut to 86400, one day. A date
    // or a stray byte leaves the wait out but keeps the status.
    Value expected;
  } cases[] = {
      {"200 null", {{"status", 200}, {"body", "null"}}, std::optional<json>(json(nullptr))},
      {"200 empty", {{"status", 200}}, std::unexpected(AccountError::bad_reply())},
      {"200 not json",
       {{"status", 200}, {"body", "<html>"}},
       std::unexpected(AccountError::bad_reply())},
      {"204 with a body", {{"status", 204}, {"body", "ignored"}}, std::optional<json>()},
      {"16384 bytes",
       {{"status", 200}, {"body_size", 16384}},
       std::optional<json>(json(std::string(16382, 'a')))},
      {"16385 bytes",
       {{"status", 200}, {"body_size", 16385}},
       std::unexpected(AccountError::bad_reply())},
      {"16385 bytes under 401",
       {{"status", 401}, {"body_size", 16385}},
       std::unexpected(AccountError::bad_reply())},
      {"128 levels",
       {{"status", 200}, {"body", std::string(128, '[') + std::string(128, ']')}},
       std::optional<json>(nested(128))},
      {"129 levels",
       {{"status", 200}, {"body", std::string(129, '[') + std::string(129, ']')}},
       std::unexpected(AccountError::bad_reply())},
      {"no status line",
       {{"raw", "garbage\r\n\r\n"}},
       std::unexpected(AccountError::unreachable())},
      {"broken header",
       {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nnull"}},
       std::unexpected(AccountError::unreachable())},
      {"cut body",
       {{"status", 200}, {"body", "{\"a\":"}, {"cut", true}},
       std::unexpected(AccountError::unreachable())},
      {"401 code",
       {{"status", 401}, {"body", R"({"error":"invalid_credentials"})"}},
       std::unexpected(AccountError::status(401, "invalid_credentials"))},
      {"302 not followed",
       {{"status", 302}, {"headers", headers({{"Location", "https://localhost:1/elsewhere"}})}},
       std::unexpected(AccountError::status(302))},
      {"500", {{"status", 500}, {"body", "oops"}}, std::unexpected(AccountError::status(500))},
      {"503 code",
       {{"status", 503}, {"body", R"({"error":"registration_closed"})"}},
       std::unexpected(AccountError::status(503, "registration_closed"))},
      {"429 seconds",
       {{"status", 429}, {"headers", headers({{"Retry-After", "120"}})}},
       std::unexpected(AccountError::status(429, "", 120))},
      {"429 blanks and plus",
       {{"status", 429}, {"headers", headers({{"Retry-After", "  +30 \t"}})}},
       std::unexpected(AccountError::status(429, "", 30))},
      {"429 first of two",
       {{"status", 429}, {"headers", headers({{"Retry-After", "5"}, {"retry-after", "7000"}})}},
       std::unexpected(AccountError::status(429, "", 5))},
      {"429 date",
       {{"status", 429}, {"headers", headers({{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}})}},
       std::unexpected(AccountError::status(429))},
      {"429 capped",
       {{"status", 429}, {"headers", headers({{"Retry-After", "999999"}})}},
       std::unexpected(AccountError::status(429, "", 86400))},
      {"429 control byte",
       {{"status", 429}, {"headers", headers({{"Retry-After", "3\x01"}})}},
       std::unexpected(AccountError::status(429))},
      {"429 latin-1 byte",
       {{"status", 429}, {"headers", headers({{"Retry-After", "30\u00a0"}})}},
       std::unexpected(AccountError::status(429))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->set_reply(c.reply);
    EXPECT_EQ(request(), c.expected);
    // Exactly one request per case: the redirect is not followed, and no failure is retried.
    EXPECT_EQ(service_->requests().size(), 1U);
  }
}

// A 204 is success without a value. That is enough for ending a session, but these four calls must
// return a record, so they turn it into a bad reply.
TEST_F(AccountClientTest, CallsNeedingAValueRefuse204AndBadRecords) {
  service_->set_reply({{"status", 204}});
  const AccountClient c = client();
  const auto bad = std::unexpected(AccountError::bad_reply());
  EXPECT_EQ(run(sign_in(c, sign_in_body("ada_7", "correct horse battery", ""))), bad);
  EXPECT_EQ(run(sign_up(c, sign_up_body("ada_7", "correct horse battery", "x"))), bad);
  EXPECT_EQ(run(check_session(c, kToken)), bad);
  EXPECT_EQ(run(issue_assertion(c, kToken, desktop_testing::device_key(1))), bad);
  // A record that fails its checks.
  service_->set_reply(
      {{"status", 200},
       {"body", R"({"account":)" + kAccount + R"(,"token":")" + kToken.substr(1) + R"("})"}});
  // The reply is valid JSON, but its token lacks the first character, so the refusal comes from
  // checking the record and not from parsing.
  EXPECT_EQ(run(sign_in(c, sign_in_body("ada_7", "correct horse battery", ""))), bad);
  // Ending a session takes any 2xx reply whose body is JSON.
  service_->set_reply({{"status", 200}, {"body", R"({"ended":true})"}});
  EXPECT_TRUE(run(c.end_session(kToken)).has_value());
  service_->set_reply({{"status", 200}});
  // The status was 200 but the body is empty, which is not JSON. Only a 204 may come without a
  // body.
  EXPECT_EQ(run(c.end_session(kToken)), std::unexpected(AccountError::bad_reply()));
  service_->set_reply({{"status", 401}});
  EXPECT_EQ(run(c.end_session(kToken)), std::unexpected(AccountError::status(401)));
}

TEST_F(AccountClientTest, UnreachableWithoutAUsableConnection) {
  // A good reply is ready, so a connection that wrongly got through would return a value and fail
  // the test.
  service_->set_reply({{"status", 200}, {"body", "null"}});
  const auto unreachable = std::unexpected(AccountError::unreachable());
  // Nothing listens.
  const AccountClient closed =
      client(transport_, "https://localhost:" + std::to_string(desktop_testing::closed_port()));
  EXPECT_EQ(run(closed.request(HttpMethod::Get, "/", std::nullopt, std::nullopt)), unreachable);
  // The certificate names "localhost", not the address.
  const AccountClient by_address =
      client(transport_, "https://127.0.0.1:" + std::to_string(service_->port()));
  EXPECT_EQ(run(by_address.request(HttpMethod::Get, "/", std::nullopt, std::nullopt)), unreachable);
  // A plain-HTTP local base meets a TLS server.
  const AccountClient plain =
      client(transport_, "http://127.0.0.1:" + std::to_string(service_->port()));
  EXPECT_EQ(run(plain.request(HttpMethod::Get, "/", std::nullopt, std::nullopt)), unreachable);
  // None of the three attempts got as far as a logged HTTP request: the certificate is checked
  // before anything such as a token is sent.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(AccountClientTest, TheSystemsAuthoritiesDoNotKnowTheTestAuthority) {
  if (desktop_testing::platform_verifies_certificates_by_itself() == false) {
    GTEST_SKIP() << "this system's TLS layer does not check certificates without a file of "
                    "authorities";
  }
  service_->set_reply({{"status", 200}, {"body", "null"}});
  // Without a file of authorities the transport relies on those of the system, which did not sign
  // the fake service's certificate.
  const AccountTransport system_cas{clock_, pool_};
  const AccountClient untrusted = client(system_cas, local_base());
  EXPECT_EQ(run(untrusted.request(HttpMethod::Get, "/", std::nullopt, std::nullopt)),
            std::unexpected(AccountError::unreachable()));
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(AccountClientTest, WholeRequestLimitOnTheClock) {
  // A reply held past 20 s: unreachable once the clock reaches the limit.
  service_->set_reply({{"status", 200}, {"body", "null"}, {"hold", true}});
  const AccountClient c = client();
  auto pending = start(ctx_, c.request(HttpMethod::Get, "/x", std::nullopt, std::nullopt));
  // The clock may move only once the request's timer sleeps on it. Advanced earlier, the limit
  // would be counted from the later time and the steps below would miss it.
  ASSERT_TRUE(run_until(ctx_, [&] { return clock_.sleepers() != 0; }));
  // Waits in real time until the service has the request, so the limit strikes a transfer under
  // way and not one still connecting.
  ASSERT_TRUE(service_->wait_requests(1, std::chrono::seconds(10)));
  clock_.advance(kAccountRequestLimit - std::chrono::milliseconds(1));
  // Runs whatever is ready without blocking, so a timer that fired a millisecond early would show
  // in the next check.
  ctx_.poll();
  EXPECT_FALSE(pending.done());
  // This millisecond makes the total exactly `kAccountRequestLimit`, so the limit itself already
  // counts as too late.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(run_until_done(ctx_, pending), std::unexpected(AccountError::unreachable()));
  // The transfer was told to stop: curl gives up and closes the connection
  // within about a second instead of waiting for the held reply.
  EXPECT_TRUE(service_->wait_client_gone(std::chrono::seconds(10)));
}

TEST_F(AccountClientTest, ReplyJustBeforeTheLimitCounts) {
  service_->set_reply({{"status", 200}, {"body", "[1]"}, {"hold", true}});
  const AccountClient c = client();
  auto pending = start(ctx_, c.request(HttpMethod::Get, "/x", std::nullopt, std::nullopt));
  ASSERT_TRUE(run_until(ctx_, [&] { return clock_.sleepers() != 0; }));
  clock_.advance(kAccountRequestLimit - std::chrono::milliseconds(1));
  // The clock stands one millisecond short of the limit and moves only by `advance`, so however
  // long the reply really takes, it arrives in time.
  service_->release();
  EXPECT_EQ(run_until_done(ctx_, pending), Value(std::optional<json>(json::array({1}))));
}

TEST(AccountClientPlain, LocalBaseSpeaksPlainHttp) {
  // With `true` the service speaks plain HTTP, so no file of authorities is needed for the
  // transport below.
  FakeAccountService service(true);
  ASSERT_NE(service.port(), 0);
  service.set_reply({{"status", 200}, {"body", R"({"ok":true})"}});
  boost::asio::io_context ctx;
  runtime::BlockingPool pool(1);
  runtime::ManualClock clock;
  const AccountTransport transport{clock, pool};
  // Builds a new client for each base but keeps the same service and port, so the scheme and host
  // are all that differ between the calls.
  const auto get = [&](const std::string& base) {
    const auto c = AccountClient::create(base + ":" + std::to_string(service.port()), transport);
    EXPECT_TRUE(c.has_value());
    return run_until_done(ctx, c->request(HttpMethod::Get, "/x", std::nullopt, std::nullopt));
  };
  const Value ok(std::optional<json>(json({{"ok", true}})));
  EXPECT_EQ(get("http://127.0.0.1"), ok);
  EXPECT_EQ(get("http://localhost"), ok);
  // An https base never speaks plain HTTP.
  EXPECT_EQ(get("https://localhost"), std::unexpected(AccountError::unreachable()));
}

TEST(AccountClientCreate, BaseRulesAndTexts) {
  boost::asio::io_context ctx;
  runtime::BlockingPool pool(1);
  runtime::ManualClock clock;
  const AccountTransport transport{clock, pool};
  // One input for several rules: surrounding blanks go, scheme and host become lower case, and the
  // default port 443 and the final slash are dropped.
  const auto normalised = AccountClient::create(" HTTPS://Example.COM:443/ ", transport);
  ASSERT_TRUE(normalised.has_value());
  EXPECT_EQ(normalised->base(), "https://example.com");
  // An empty base is not an error but selects the default one.
  EXPECT_EQ(AccountClient::create("", transport)->base(), default_account_base());
  EXPECT_EQ(AccountClient::create("ftp://example.com", transport).error(),
            "Hesap sunucusu adresi https:// ile başlamalı.");
  EXPECT_EQ(AccountClient::create("https://example.com/api", transport).error(),
            "Hesap sunucusu adresi geçersiz. Örnek: " + default_account_base());
}

}  // namespace
}  // namespace qerno::desktop
