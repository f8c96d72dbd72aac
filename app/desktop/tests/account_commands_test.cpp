// The account commands and the assertion refresh against the fake account
// service (HTTPS with a test authority) and the in-memory credential store,
// with the monotonic and the wall clock in the test's hands.
#include "qerno/desktop/account_commands.h"
#include "account_test_print.h"

#include "account_test_data.h"
#include "fake_account_service.h"
#include "gated_credential_store.h"
#include "qerno/desktop/account_rules.h"
#include "qerno/desktop/account_settings.h"
#include "qerno/desktop/account_url.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/proto/names.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/log.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/runtime_testing/test_folder.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

namespace qerno::desktop {
namespace {

using desktop_testing::FakeAccountService;
using desktop_testing::kToken;
using nlohmann::json;
using namespace std::chrono_literals;

// In Unix seconds, the unit of the assertion expiries, which the tests write as offsets from it:
// kNow + 86400 is one day ahead. The real date plays no part.
constexpr std::uint64_t kNow = 1'800'000'000;
// Must differ from kToken, so that the bearer of a logged request shows which of two sessions it
// was sent for.
const std::string kOtherToken = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm_-9";
// This text and the two below are compared with the answers or searched for in the log word for
// word, so a change of wording in the product has to be made here as well.
constexpr std::string_view kUnreachableText =
    "Hesap sunucusuna ulaşılamadı. İnternet bağlantınızı ve Ayarlar'daki hesap sunucusu adresini "
    "kontrol edin.";
constexpr std::string_view kBadReplyText = "Hesap sunucusundan beklenmeyen bir yanıt geldi.";
constexpr std::string_view kExpiredText = "Oturumunuzun süresi doldu. Yeniden giriş yapın.";

// Name and address come from the same argument, so they agree with each other. A reply with a
// mismatched address has to be built by hand, as
// SignInIsNeverResentAndAFailureKeepsTheEarlierSession does.
json account_json(const std::string& name) {
  return {{"username", name}, {"address", account_address(name)}, {"state", "active"}};
}
// The body is dumped to text because a scripted reply carries it as a string, which also lets
// other tests send a body that is not valid JSON.
json issued_reply(const std::string& name, const std::string& token) {
  return {{"status", 200},
          {"body", json{{"account", account_json(name)}, {"token", token}}.dump()}};
}
// An empty `error` leaves the reply without a "body" member at all, rather than with an error
// object whose text is empty.
json status_reply(int status, std::string error = {}) {
  json reply = {{"status", status}};
  if (!error.empty()) {
    reply["body"] = json{{"error", error}}.dump();
  }
  return reply;
}
// The service keeps a reply marked this way back until release() is called, which gives a test
// time to change the account while the request is on its way.
json held(json reply) {
  reply["hold"] = true;
  return reply;
}
// A reply whose body is cut short: the client cannot reach the service.
const json kCut = {{"status", 200}, {"body", "{\"a\":"}, {"cut", true}};

// A pending or signed-out link gives false too, because get_if then returns null. A link with the
// right assertion but an outdated device name does not count either.
bool is_ready(const peer::AccountLink& link, const std::string& assertion,
              const std::string& name) {
  const auto* ready = std::get_if<peer::LinkReady>(&link);
  return ready != nullptr && ready->assertion == assertion && ready->device_name == name;
}

// Turns two digits at a time into one byte, so "6f6b" gives "ok". The loop needs a full pair, so a
// single digit left at the end is dropped.
std::string hex_decoded(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Keeps what the account side logs at information level and above.
class SigninLog {
 public:
  // The sink holds a plain reference to the stream, so the stream has to outlive every write
  // through it. Create the object before the operation whose lines are wanted; other log targets
  // pass from warning level up.
  SigninLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_);
    runtime::init_logging(runtime::log_settings("warn,qerno_remote::signin=info", "1"), sink);
  }
  // Logging is switched over in the destructor's body, which runs before `out_` is destroyed, so
  // the sink with the reference to the stream is replaced while the stream still exists.
  ~SigninLog() { runtime::init_logging(runtime::log_settings("off", "1")); }
  // The destructor of a copy would switch logging off while the first object is still recording.
  SigninLog(const SigninLog&) = delete;
  SigninLog& operator=(const SigninLog&) = delete;
  std::string text() const { return out_->str(); }
  // Counts line ends, so a message with a line break inside would count as more than one entry.
  std::size_t lines() const {
    const std::string all = text();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  }

 private:
  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

// A relay stand-in for the device list: answers from a script, counts calls
// and keeps the assertions it was given.
struct ScriptedRelay {
  // Holds one answer for each call the test expects, first call first. front() on an empty deque
  // is undefined, so a script must not be shorter than the calls made.
  std::deque<relay::RelayResult<std::vector<proto::RelayDevice>>> answers;
  std::vector<std::string> assertions;

  // The coroutine reaches the relay through the lambda's captured `this`, so both the
  // ScriptedRelay and the stored DeviceLister must live until the call has ended.
  DeviceLister lister() {
    return [this](std::string, const relay::DeviceSigningKey&, std::string assertion)
               -> boost::asio::awaitable<relay::RelayResult<std::vector<proto::RelayDevice>>> {
      // Recorded before the answer is taken, so assertions[i] belongs to call i and the size of
      // the vector is the number of calls.
      assertions.push_back(std::move(assertion));
      auto answer = std::move(answers.front());
      answers.pop_front();
      co_return answer;
    };
  }
};

class SigninTest : public ::testing::Test {
 protected:
  // One service runs for the whole suite, so its reply script and request log carry over from test
  // to test until a new reply is set.
  static void SetUpTestSuite() { service_ = std::make_unique<FakeAccountService>(); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that is not listening.
    ASSERT_NE(service_->port(), 0) << "the fake account service did not start";
    // The file in the data folder and `public_key_` come from the same seed. They have to match,
    // because an assertion made out to another device's key is refused.
    relay::Seed seed{};
    seed.fill(7);
    folder_.write("device.key", std::string(seed.begin(), seed.end()));
    public_key_ = relay::DeviceSigningKey::from_seed(seed).public_key();
    // The default is a failure, so a test that sets no reply of its own cannot succeed on one left
    // by the test before. Setting it also empties the request log.
    service_->set_reply(status_reply(500));
    // The store is still empty here, so a test starts signed out unless it calls
    // restore_signed_in.
    account_ = Account::restore(store_, "Ada's PC");
  }

  std::string base() const { return "https://localhost:" + std::to_string(service_->port()); }
  // The defaults agree with issued_reply("ada_7", kToken), so session() is also the session that a
  // successful sign-in or sign-up is expected to leave behind.
  Stored session(const std::string& name = "ada_7", const std::string& token = kToken) const {
    return Stored(1, base(), name, token);
  }
  // Starts from a stored session, as after a restart.
  void restore_signed_in(const Stored& stored) {
    // The entry has to be in the store before restore reads it. The call log is cleared last, so
    // that calls() shows what the operation under test did and not this preparation. The new
    // Account also starts without a cached assertion.
    store_.put(kSessionEntry, encode_stored(stored));
    account_ = Account::restore(store_, "Ada's PC");
    store_.clear_calls();
  }

  // Tests rely on two properties: the same expiry gives the same text again, and expiries one
  // second apart give texts that can be told apart.
  std::string assertion(std::uint64_t exp) const {
    return desktop_testing::make_assertion(public_key_, exp);
  }
  json assertion_reply(const std::string& text) const {
    return {{"status", 200}, {"body", json{{"assertion", text}}.dump()}};
  }

  // The callbacks capture the fixture, so the commands made from this environment must not run
  // after it is gone.
  AccountEnvironment environment(DeviceLister lister) {
    return AccountEnvironment{
        .transport = transport_,
        .clock = clock_,
        .unix_now = [this] { return unix_now_; },
        .data_folder = folder_.path(),
        .spawn =
            [this](boost::asio::awaitable<void> task) {
              // Counted before the task is handed to the loop, so `finished_` cannot overtake
              // `spawned_`. The two are equal when no background task is open.
              ++spawned_;
              // The handler also runs when a task ends with an exception, so such a task still
              // counts as finished and does not keep run() waiting.
              boost::asio::co_spawn(ctx_, std::move(task),
                                    [this](std::exception_ptr) { ++finished_; });
            },
        .list_devices = std::move(lister),
    };
  }
  // The account commands over the account as it is now. Every one made is
  // kept: an operation started on one may still be running.
  AccountCommands& commands(DeviceLister lister = {}) {
    // State that has to last from one call to the next cannot live in AccountCommands: the
    // rejection test calls commands() anew each time and still expects the 300-second spacing.
    // With an empty lister, devices() connects to the given address itself.
    made_.push_back(std::make_shared<AccountCommands>(account_, environment(std::move(lister))));
    return *made_.back();
  }

  // Runs the loop until `done` holds (the requests run on the pool's threads).
  bool settle(const std::function<bool()>& done) { return runtime_testing::run_until(ctx_, done); }
  // Runs `op` to its end, and every task it started.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto started = runtime_testing::start(ctx_, std::move(op));
    // Waiting for the spawned tasks as well means that a sign-in's follow-up assertion request is
    // in the log when run() returns. A spawned task that does not end would keep this condition
    // from holding.
    EXPECT_TRUE(settle([&] { return started.done() && finished_ == spawned_; }));
    if constexpr (!std::is_void_v<T>) {
      return std::move(started.value());
    }
  }

  // Gives "METHOD path" for each logged request in the order of the log, so one comparison covers
  // number, order and targets of the requests.
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : service_->requests()) {
      out.push_back(request["method"].get<std::string>() + " " +
                    request["path"].get<std::string>());
    }
    return out;
  }
  // The log keeps bodies in hex. An index past the end gives an empty string, so a request that
  // was not made shows up as a failed comparison instead of a read out of range.
  static std::string body_of(std::size_t index) {
    const auto logged = service_->requests();
    return index < logged.size() ? hex_decoded(logged[index]["body"]) : std::string();
  }
  // Returns the whole header value, "Bearer " included. The header name is compared with its exact
  // case, and a missing header or request gives an empty string.
  static std::string bearer_of(std::size_t index) {
    const auto logged = service_->requests();
    if (index >= logged.size()) {
      return {};
    }
    for (const auto& header : logged[index]["headers"]) {
      if (header[0] == "Authorization") {
        return header[1];
      }
    }
    return {};
  }
  std::optional<Stored> memory() const { return account_->session_snapshot().value(); }
  // Missing and unparsable entries both read as nullopt; store_.stored(kSessionEntry) tells them
  // apart.
  std::optional<Stored> entry() const {
    const auto text = store_.stored(kSessionEntry);
    return text ? parse_stored(*text) : std::nullopt;
  }

  // Has to be static because SetUpTestSuite creates it before the first fixture object exists.
  static std::unique_ptr<FakeAccountService> service_;
  runtime_testing::TestFolder folder_;
  // Declared before `account_`, which refers to it, so the store is destroyed after the account.
  FakeCredentialStore store_;
  proto::DevicePublicKey public_key_{};
  std::uint64_t unix_now_ = kNow;
  bool sharing_ = false;
  std::size_t spawned_ = 0;
  std::size_t finished_ = 0;
  std::shared_ptr<Account> account_;
  // Declared before the loop, so the commands are still there when the loop is destroyed together
  // with tasks that have not ended, such as the periodic refresh.
  std::vector<std::shared_ptr<AccountCommands>> made_;
  // The loop first: the pool, destroyed before it, hands finished transfers
  // back to it.
  boost::asio::io_context ctx_;
  runtime::BlockingPool pool_{2};
  // Kept apart from `clock_` and never advanced, so a test can move `clock_` on by half an hour
  // without moving the time the transport sees.
  runtime::ManualClock transport_clock_;
  runtime::ManualClock clock_;
  // Its initializer reads the test authority's file from the running service and takes the
  // transport clock and the pool, so it must stay below both of them.
  AccountTransport transport_{transport_clock_, pool_, service_->ca_file()};
};

std::unique_ptr<FakeAccountService> SigninTest::service_;

// --- sign-in and sign-up ----------------------------------------------------

TEST_F(SigninTest, SignInStoresTheSessionAndFetchesAnAssertionWithForce) {
  const std::string fresh = assertion(kNow + 86400);
  service_->set_replies(json::array({issued_reply("ada_7", kToken), assertion_reply(fresh)}));
  const SigninLog log;
  // The base loses its trailing slash and the user name its spaces, capitals and mail domain,
  // leaving "ada_7". The password must go out unchanged, with the spaces at both ends, as the body
  // check below shows.
  const auto status = run(commands().sign_in(
      base() + "/", "  ADA_7@" + std::string(account_mail_domain), " correct horse battery "));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, AccountStatus::signed_in(session()));
  EXPECT_EQ(memory(), session());
  EXPECT_EQ(store_.stored(kSessionEntry), encode_stored(session()));

  // The sign-in answers without the assertion; the second request comes from the task it spawned,
  // which run() waited for.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"POST /api/app/sessions", "POST /api/app/remote-assertion"}));
  EXPECT_EQ(body_of(0), write_body(sign_in_body("ada_7", " correct horse battery ", "Ada's PC")));
  EXPECT_EQ(bearer_of(1), "Bearer " + kToken);
  EXPECT_TRUE(is_ready(account_->link_value(), fresh, "Ada's PC"));
  EXPECT_EQ(account_->cached_assertion().value(), (CachedAssertion{fresh, kNow + 86400}));
  // A sign-in that works leaves no line at information level or above.
  EXPECT_EQ(log.text(), "");
}

TEST_F(SigninTest, ChecksComeInOrderAndSendNothing) {
  // Each case breaks the rule it names and those checked later, so the text returned shows which
  // check came first. The first case breaks all four: acknowledgement, user name, password and
  // base. The last one breaks just the base.
  const struct {
    std::string name;
    bool sign_up;
    bool acknowledge;
    std::string base;
    std::string username;
    std::string password;
    std::string text;
  } cases[] = {
      {"sign-up without acknowledgement", true, false, "ftp://x", "a", "short",
       std::string(kAcknowledgeText)},
      {"user name before password", false, true, "ftp://x", "a", "short",
       std::string(kUsernameRuleText)},
      {"password before base", true, true, "ftp://x", "ada", "short",
       std::string(kAccountPasswordRuleText)},
      {"base", false, true, "ftp://x", "ada", "correct horse battery",
       std::string(kBaseSchemeText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the reply starts a new request log, so the check for no requests covers this case
    // alone.
    service_->set_reply(status_reply(500));
    const auto answer = c.sign_up
                            ? run(commands().sign_up(c.base, c.username, c.password, c.acknowledge))
                            : run(commands().sign_in(c.base, c.username, c.password));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_TRUE(service_->requests().empty());
  }
}

// A cut reply leaves open whether the account was created, and that is the one outcome answered
// with a second try. Any reply that arrives whole is final, even one that cannot be understood.
TEST_F(SigninTest, SignUpResendsOnceOnlyWhenUnreachable) {
  const std::string unreachable(kUnreachableText);
  const struct {
    std::string name;
    json replies;
    std::size_t requests;
    std::optional<std::string> text;  // none: signed in
  } cases[] = {
      {"unreachable, then issued", json::array({kCut, issued_reply("ada_7", kToken)}), 3,
       std::nullopt},
      {"unreachable twice", json::array({kCut, kCut}), 2, unreachable},
      {"409 is final",
       json::array({status_reply(409, "address_unavailable"), issued_reply("ada_7", kToken)}), 1,
       std::nullopt},
      {"429 is final", json::array({status_reply(429), issued_reply("ada_7", kToken)}), 1,
       std::nullopt},
      {"503 is final",
       json::array({status_reply(503, "registration_closed"), issued_reply("ada_7", kToken)}), 1,
       std::nullopt},
      {"bad reply is final",
       json::array({{{"status", 200}, {"body", "[]"}}, issued_reply("ada_7", kToken)}), 1,
       std::string(kBadReplyText)},
      {"204 is a bad reply", json::array({{{"status", 204}}}), 1, std::string(kBadReplyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a session, so the entry is deleted and the account restored to
    // start signed out. The deletion is itself a store call, hence the clearing afterwards.
    ASSERT_TRUE(store_.credential_delete(kSessionEntry).has_value());
    account_ = Account::restore(store_, "Ada's PC");
    store_.clear_calls();
    service_->set_replies(c.replies);
    const auto answer = run(commands().sign_up(base(), "ada_7", "correct horse battery", true));
    const auto logged = paths();
    // Stops the test before logged[1] is read below. A case with 3 requests is asked for at least
    // 2 here, one with 1 request for at least 1.
    ASSERT_GE(logged.size(), std::min<std::size_t>(c.requests, 2));
    if (c.requests == 3) {  // two sign-ups, then the forced assertion request
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(logged[1], "POST /api/app/accounts");
      // The bodies are compared whole, so a resend that drew a new requestId would fail. The
      // script has no reply for the assertion request that follows, and its result is not looked
      // at.
      EXPECT_EQ(body_of(0), body_of(1));
      EXPECT_NE(body_of(0).find("requestId"), std::string::npos);
      EXPECT_EQ(memory(), session());
      continue;
    }
    EXPECT_EQ(logged.size(), c.requests);
    ASSERT_FALSE(answer.has_value());
    if (c.text) {
      EXPECT_EQ(answer.error(), *c.text);
    } else {
      // The 409, 429 and 503 cases have texts of their own; here it matters that they are not
      // reported as an unreachable service.
      EXPECT_NE(answer.error(), unreachable);
    }
    EXPECT_EQ(memory(), std::nullopt);
    // A failed sign-up must leave the store alone altogether, not write an entry and take it back.
    EXPECT_EQ(store_.calls(), FakeCredentialStore::CallLog{});
  }
}

TEST_F(SigninTest, SignInIsNeverResentAndAFailureKeepsTheEarlierSession) {
  // Restored once, outside the loop, so the earlier session has to survive all four failures in a
  // row.
  restore_signed_in(session("old_one", kOtherToken));
  // The reply is complete and has a token, but the address is not in the domain that
  // account_address gives for the name, so the whole reply must be refused.
  const json other_domain = {
      {"status", 200},
      {"body",
       json{{"account",
             {{"username", "ada"}, {"address", "ada@elsewhere.example"}, {"state", "active"}}},
            {"token", kToken}}
           .dump()}};
  // The service names the account "Ada", which is not in the lower-case form that names are kept
  // in. The client must refuse it rather than correct it.
  const json not_normal = issued_reply("Ada", kToken);
  for (const json& reply : {kCut, json{{"status", 204}}, other_domain, not_normal}) {
    SCOPED_TRACE(reply.dump());
    // A usable reply waits in second place, so a resend would succeed and show both in the answer
    // and in the request count.
    service_->set_replies(json::array({reply, issued_reply("ada_7", kToken)}));
    const auto answer = run(commands().sign_in(base(), "ada_7", "correct horse battery"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(service_->requests().size(), 1U);
    EXPECT_EQ(memory(), session("old_one", kOtherToken));
    EXPECT_EQ(entry(), session("old_one", kOtherToken));
  }
}

TEST_F(SigninTest, AFailedStoreWriteEndsTheNewSessionOnTheServer) {
  restore_signed_in(session("old_one", kOtherToken));
  store_.fail(FakeCredentialStore::Action::Write, "locked");
  // The first reply issues the new session, the second answers the request that ends it again
  // after the write has failed.
  service_->set_replies(json::array({issued_reply("ada_7", kToken), {{"status", 204}}}));
  const auto answer = run(commands().sign_in(base(), "ada_7", "correct horse battery"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Anahtar zincirine yazılamadı: locked");
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"POST /api/app/sessions", "DELETE /api/app/session"}));
  // The request must carry the new token. With the old one it would end the session that the user
  // still has.
  EXPECT_EQ(bearer_of(1), "Bearer " + kToken);
  EXPECT_EQ(memory(), session("old_one", kOtherToken));
  EXPECT_EQ(spawned_, 0U);  // no refresh for a session that was not kept
}

// --- the assertion ----------------------------------------------------------

TEST_F(SigninTest, ACachedAssertionIsReusedOnlyAboveFourHours) {
  const struct {
    std::uint64_t expires;
    std::size_t requests_for_second;
  } cases[] = {{kNow + 14401, 0}, {kNow + 14400, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires - kNow);
    restore_signed_in(session());
    const std::string first = assertion(c.expires);
    // The second assertion has another expiry and so another text, which makes the comparison with
    // `first` show whether the cache answered.
    service_->set_replies(
        json::array({assertion_reply(first), assertion_reply(assertion(kNow + 99999))}));
    ASSERT_EQ(run(commands().obtain_assertion(false)), first);
    EXPECT_EQ(service_->requests().size(), 1U);
    const auto second = run(commands().obtain_assertion(false));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(service_->requests().size(), 1 + c.requests_for_second);
    EXPECT_EQ(*second == first, c.requests_for_second == 0);
  }
}

TEST_F(SigninTest, ForceFetchesAnewAndReplacesTheCache) {
  restore_signed_in(session());
  const std::string first = assertion(kNow + 86400);
  const std::string second = assertion(kNow + 86401);
  service_->set_replies(json::array({assertion_reply(first), assertion_reply(second)}));
  ASSERT_EQ(run(commands().obtain_assertion(false)), first);
  // The cached assertion still has a day left, far above the reuse limit, so `force` alone
  // accounts for the second request.
  ASSERT_EQ(run(commands().obtain_assertion(true)), second);
  EXPECT_EQ(service_->requests().size(), 2U);
  EXPECT_EQ(account_->cached_assertion().value(), (CachedAssertion{second, kNow + 86401}));
}

TEST_F(SigninTest, AnAssertionForAnotherDeviceIsNotCachedOrPublished) {
  restore_signed_in(session());
  // Well formed and not expired, but made out to a key other than the one in device.key, so
  // nothing except the check of the device can reject it.
  const std::string others =
      desktop_testing::make_assertion(desktop_testing::device_key(9), kNow + 86400);
  service_->set_reply(assertion_reply(others));
  EXPECT_EQ(run(commands().obtain_assertion(false)), std::unexpected(std::string(kBadReplyText)));
  run(commands().refresh_assertion(false));
  // The link is still in the state that restoring a session gave it: a refused assertion changes
  // neither link nor cache.
  EXPECT_TRUE(std::holds_alternative<peer::LinkPending>(account_->link_value()));
  EXPECT_EQ(account_->cached_assertion().value(), std::nullopt);
}

TEST_F(SigninTest, RefreshWithoutASessionPublishesSignedOutOnce) {
  restore_signed_in(session());
  ASSERT_TRUE(run(account_->clear_session()).has_value());
  // Subscribed after clear_session, which has already published SignedOut, so has_changed() would
  // show a second report made by the refresh.
  auto reader = account_->subscribe_link();
  run(commands().refresh_assertion(false));
  EXPECT_FALSE(reader.has_changed());  // already SignedOut: nobody woken
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account_->link_value()));
}

// A 401 is the service's word that the session is over, so the refresh clears memory and store and
// reports SignedOut. Other failures leave all three alone, as the next test shows for a 503.
TEST_F(SigninTest, A401DuringRefreshEndsTheSession) {
  restore_signed_in(session());
  auto reader = account_->subscribe_link();
  service_->set_reply(status_reply(401, "session_expired"));
  run(commands().refresh_assertion(false));
  EXPECT_EQ(memory(), std::nullopt);
  EXPECT_EQ(store_.stored(kSessionEntry), std::nullopt);
  EXPECT_TRUE(reader.has_changed());
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account_->link_value()));
}

TEST_F(SigninTest, AFailedRefreshLeavesPendingAsItWas) {
  restore_signed_in(session());
  auto reader = account_->subscribe_link();
  service_->set_reply(status_reply(503, "remote_assertion_disabled"));
  const SigninLog log;
  run(commands().refresh_assertion(false));
  EXPECT_EQ(log.lines(), 1U) << log.text();
  // The level and target are part of the match, so the line has to stay at information level under
  // the name that SigninLog lets through.
  EXPECT_NE(log.text().find("info qerno_remote::signin: account assertion not refreshed: Bu hesap "
                            "sunucusunda “Bilgisayarlarım” özelliği kapalı."),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(reader.has_changed());
  EXPECT_TRUE(std::holds_alternative<peer::LinkPending>(account_->link_value()));
  EXPECT_EQ(memory(), session());
}

TEST_F(SigninTest, ReadyIsReportedOnlyWhenAssertionOrNameChanged) {
  restore_signed_in(session());
  const std::string text = assertion(kNow + 86400);
  service_->set_reply(assertion_reply(text));
  auto reader = account_->subscribe_link();
  run(commands().refresh_assertion(false));
  EXPECT_TRUE(reader.has_changed());
  // Marks the first report as seen, so that the next has_changed() speaks for the second refresh
  // alone.
  reader.get_and_mark_seen();
  run(commands().refresh_assertion(false));  // the cache: same assertion, same name
  EXPECT_FALSE(reader.has_changed());
  EXPECT_EQ(service_->requests().size(), 1U);
  // The service would send the same assertion text again, so the name is the one thing in which
  // the new link can differ.
  ASSERT_TRUE(account_->set_device_name("Other").has_value());
  run(commands().refresh_assertion(false));
  EXPECT_TRUE(reader.has_changed());
  EXPECT_TRUE(is_ready(account_->link_value(), text, "Other"));
}

TEST_F(SigninTest, ThePeriodicRefreshRunsEvery30MinutesOnlyWhileSharing) {
  restore_signed_in(session());
  // Each assertion expires within the reuse margin, so every refresh asks.
  service_->set_reply(assertion_reply(assertion(kNow + 60)));
  commands().start_periodic_refresh([this] { return sharing_; });
  const auto requests = [] { return service_->requests().size(); };
  // One sleeper means that the loop has finished its tick and waits on the clock. Advancing
  // earlier would be lost on it, because its half hour would then start from the later time.
  const auto waiting = [this] { return clock_.sleepers() == 1; };

  ASSERT_TRUE(settle(waiting));  // the first tick came at once, not sharing
  EXPECT_EQ(requests(), 0U);
  EXPECT_TRUE(std::holds_alternative<peer::LinkPending>(account_->link_value()));

  sharing_ = true;
  // 1799 seconds is one short of the 30 minutes, so sharing that began after a tick takes effect
  // at the next one and not at once. The further second completes the 1800.
  clock_.advance(1799s);
  ASSERT_TRUE(settle(waiting));
  EXPECT_EQ(requests(), 0U);
  clock_.advance(1s);
  // The request is logged before its reply has been handled, so the count alone is not enough; the
  // sleeping loop shows that the refresh is over.
  ASSERT_TRUE(settle([&] { return requests() == 1 && waiting(); }));
  clock_.advance(1800s);
  ASSERT_TRUE(settle([&] { return requests() == 2 && waiting(); }));
  EXPECT_TRUE(is_ready(account_->link_value(), assertion(kNow + 60), "Ada's PC"));

  // The loop goes on ticking after sharing stops. It asks the callback anew at each tick, and this
  // one makes no request.
  sharing_ = false;
  clock_.advance(1800s);
  ASSERT_TRUE(settle(waiting));
  EXPECT_EQ(requests(), 2U);
}

TEST_F(SigninTest, RejectionForcesARefreshAtMostEvery300Seconds) {
  restore_signed_in(session());
  service_->set_reply(assertion_reply(assertion(kNow + 86400)));
  const auto requests = [] { return service_->requests().size(); };
  const auto settled = [this] { return finished_ == spawned_; };

  // The first rejection has nothing to keep a distance from, so it refreshes at once.
  commands().account_rejected();
  ASSERT_TRUE(settle([&] { return requests() == 1 && settled(); }));
  // 299 seconds after the first rejection the second is dropped without even spawning a task. One
  // second later the 300 are complete and the third goes through.
  clock_.advance(299s);
  commands().account_rejected();
  ASSERT_TRUE(settle(settled));
  EXPECT_EQ(requests(), 1U);
  EXPECT_EQ(spawned_, 1U);
  clock_.advance(1s);
  commands().account_rejected();  // forced: the fresh cache is not reused
  ASSERT_TRUE(settle([&] { return requests() == 2 && settled(); }));
}

TEST_F(SigninTest, ForcedRefreshAfterSignInDoesNotCountTowardTheSpacing) {
  service_->set_replies(
      json::array({issued_reply("ada_7", kToken), assertion_reply(assertion(kNow + 86400))}));
  ASSERT_TRUE(run(commands().sign_in(base(), "ada_7", "correct horse battery")).has_value());
  ASSERT_EQ(service_->requests().size(), 2U);
  // No time has passed on the clock since the sign-in's own forced refresh, so a spacing that
  // counted it would drop this rejection and the third request would not come.
  commands().account_rejected();
  ASSERT_TRUE(settle([&] { return service_->requests().size() == 3 && finished_ == spawned_; }));
}

// --- status, sign-out, device name --------------------------------------------

TEST_F(SigninTest, StatusWithoutASessionSendsNothing) {
  EXPECT_EQ(run(commands().status()), AccountStatus{});
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(SigninTest, StatusAnswersByTheServiceReply) {
  // Offline is a signed-in status with a flag set: the session stays, and the user is still shown
  // as signed in.
  AccountStatus offline = AccountStatus::signed_in(session("Alice"));
  offline.offline = true;
  // The reply merely confirms the session. The first case names "bob", yet the status shows the
  // stored "Alice". Everything else here counts as offline, including "Bob", which is refused
  // because it is not in normal form.
  const struct {
    std::string name;
    json reply;
    AccountStatus expected;
  } cases[] = {
      {"confirmed, another account named",
       {{"status", 200}, {"body", json{{"account", account_json("bob")}}.dump()}},
       AccountStatus::signed_in(session("Alice"))},
      {"unreachable", kCut, offline},
      {"500", status_reply(500), offline},
      {"403", status_reply(403), offline},
      {"bad account",
       {{"status", 200}, {"body", json{{"account", account_json("Bob")}}.dump()}},
       offline},
      {"204", {{"status", 204}}, offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_signed_in(session("Alice"));
    service_->set_reply(c.reply);
    EXPECT_EQ(run(commands().status()), c.expected);
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/app/session"});
    EXPECT_EQ(bearer_of(0), "Bearer " + kToken);
    EXPECT_EQ(memory(), session("Alice"));
    // Status answers from the session in memory, so it makes no store call even when the service
    // confirms the account.
    EXPECT_EQ(store_.calls(), FakeCredentialStore::CallLog{});
  }
}

TEST_F(SigninTest, Status401SignsOutWithANoticeOnce) {
  restore_signed_in(session());
  service_->set_reply(status_reply(401, "session_expired"));
  // Signed out, with the notice as the one difference from a default status.
  AccountStatus ended;
  ended.notice = std::string(kExpiredText);
  EXPECT_EQ(run(commands().status()), ended);
  EXPECT_EQ(memory(), std::nullopt);
  EXPECT_EQ(store_.stored(kSessionEntry), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account_->link_value()));
  service_->set_reply(status_reply(401));
  // The session is gone, so the second call sends nothing and gives the plain signed-out status:
  // the notice is handed out once.
  EXPECT_EQ(run(commands().status()), AccountStatus{});
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(SigninTest, StatusWithAnUnusableStoredBaseFails) {
  // A base that cannot be used is an error with its own text and is not reported as offline, since
  // trying again later would not help.
  restore_signed_in(Stored(1, "ftp://example.com", "ada", kToken));
  EXPECT_EQ(run(commands().status()), std::unexpected(std::string(kBaseSchemeText)));
}

TEST_F(SigninTest, SignOutEndsLocallyThenOnTheServer) {
  restore_signed_in(session());
  const std::string text = assertion(kNow + 86400);
  service_->set_replies(json::array({assertion_reply(text), {{"status", 204}}}));
  run(commands().refresh_assertion(false));
  ASSERT_TRUE(is_ready(account_->link_value(), text, "Ada's PC"));

  EXPECT_TRUE(run(commands().sign_out()).has_value());
  EXPECT_EQ(memory(), std::nullopt);
  EXPECT_EQ(account_->cached_assertion().value(), std::nullopt);
  EXPECT_EQ(store_.stored(kSessionEntry), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account_->link_value()));
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/app/remote-assertion",
                                               "DELETE /api/app/session"}));
  // Memory is already empty when this request goes out, so sign-out has to take the token along
  // with the session it clears.
  EXPECT_EQ(bearer_of(1), "Bearer " + kToken);
}

TEST_F(SigninTest, SignOutEndsOnTheServerTheSessionItEndedLocally) {
  // A sign-in stores a new session while the sign-out waits to clear.
  desktop_testing::GatedCredentialStore gated(
      desktop_testing::GatedCredentialStore::Gate::AfterFirstSet);
  // The account starts with the old session. Which token the final DELETE carries tells whether
  // sign-out used the session it saw at the start or the one it really cleared.
  gated.fake.put(kSessionEntry, encode_stored(session("old_one", kOtherToken)));
  account_ = Account::restore(gated, "Ada's PC");
  service_->set_reply({{"status", 204}});

  boost::asio::io_context other;
  // The coroutine gets what it needs as parameters, which are copied into its frame. Captures
  // would be gone, because the lambda object is a temporary that dies with this statement while
  // the coroutine goes on.
  boost::asio::co_spawn(
      other,
      [](std::shared_ptr<Account> a, Stored s) -> boost::asio::awaitable<void> {
        EXPECT_TRUE((co_await a->save_session(std::move(s))).has_value());
      }(account_, session()),
      boost::asio::detached);
  // The save stays blocked inside the gated store, so it needs a thread and a loop of its own; the
  // test thread must remain free to start the sign-out and open the gate.
  std::thread writer([&] { other.run(); });
  // Returns once the save is held in the store, so the sign-out below is certain to begin in the
  // middle of it.
  gated.wait_held();

  // Shared with the coroutine, so its place for the result still exists if a failed assertion
  // leaves the test early.
  auto result = std::make_shared<std::optional<std::expected<void, std::string>>>();
  boost::asio::co_spawn(
      ctx_,
      [](auto out, auto task) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(task));
      }(result, commands().sign_out()),
      boost::asio::detached);
  // Runs what is ready without waiting for more, which takes the sign-out up to the point where
  // the save stands in its way. Only then is the gate opened.
  ctx_.poll();
  gated.release();
  writer.join();
  ASSERT_TRUE(settle([&] { return result->has_value(); }));
  ASSERT_TRUE(result->value().has_value());
  EXPECT_EQ(account_->session_snapshot().value(), std::nullopt);
  EXPECT_EQ(gated.fake.stored(kSessionEntry), std::nullopt);
  // The session just cleared must not stay open on the server.
  ASSERT_EQ(paths(), (std::vector<std::string>{"DELETE /api/app/session"}));
  // The new session's token: had sign-out read the token before its wait, kOtherToken would be
  // here and the new session would stay open on the server.
  EXPECT_EQ(bearer_of(0), "Bearer " + kToken);
  account_.reset();  // it refers to the gated store
}

TEST_F(SigninTest, SignOutSucceedsWhileTheServiceIsDown) {
  restore_signed_in(session());
  service_->set_reply(kCut);
  const SigninLog log;
  // The local part is done by then, so the failed request is logged and sign-out still reports
  // success.
  EXPECT_TRUE(run(commands().sign_out()).has_value());
  EXPECT_EQ(log.lines(), 1U) << log.text();
  EXPECT_NE(log.text().find("server-side sign-out failed: " + std::string(kUnreachableText)),
            std::string::npos)
      << log.text();
  // The log line describes a failed request that carried the token, and the token must not end up
  // in it.
  EXPECT_EQ(log.text().find(kToken), std::string::npos);
  EXPECT_EQ(memory(), std::nullopt);
  EXPECT_EQ(store_.stored(kSessionEntry), std::nullopt);
}

TEST_F(SigninTest, AStoredSessionThatCannotBeDeletedStaysSignedIn) {
  const std::string denied = "Anahtar zincirinden silinemedi: denied";
  const std::string text = assertion(kNow + 86400);
  // Each step meets the failing deletion; its answer is the deletion's text.
  const struct {
    std::string name;
    // Returns nothing when the operation succeeds, which then fails the comparison with the
    // deletion's error text.
    std::function<std::optional<std::string>()> step;
    std::vector<std::string> requests;
  } cases[] = {
      {"sign-out",
       [&] {
         auto out = run(commands().sign_out());
         return out ? std::nullopt : std::optional(out.error());
       },
       {}},
      {"status answered 401",
       [&] {
         service_->set_reply(status_reply(401, "session_expired"));
         auto out = run(commands().status());
         return out ? std::nullopt : std::optional(out.error());
       },
       {"GET /api/app/session"}},
      {"assertion answered 401",
       [&] {
         service_->set_reply(status_reply(401, "session_expired"));
         // Forced, because the cached assertion has a day left and would otherwise be returned
         // without the request that brings the 401.
         auto out = run(commands().obtain_assertion(true));
         return out ? std::nullopt : std::optional(out.error());
       },
       {"POST /api/app/remote-assertion"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_signed_in(session());
    service_->set_reply(assertion_reply(text));
    // Fills the cache and makes the link Ready, so that the checks after the step have something
    // that could have been lost.
    run(commands().refresh_assertion(false));
    ASSERT_TRUE(is_ready(account_->link_value(), text, "Ada's PC"));
    service_->set_reply({{"status", 204}});  // also starts the request log afresh
    // Subscribed after the link became Ready, so a change seen by this reader was made by the step
    // or by the retry.
    auto reader = account_->subscribe_link();
    store_.fail(FakeCredentialStore::Action::Remove, "denied");

    EXPECT_EQ(c.step(), denied);
    // Nothing is signed out: memory, the entry, the cache and the link as
    // they were, and the server session untouched.
    EXPECT_EQ(memory(), session());
    EXPECT_EQ(entry(), session());
    EXPECT_EQ(account_->cached_assertion().value(), (CachedAssertion{text, kNow + 86400}));
    EXPECT_FALSE(reader.has_changed()) << "a running share would register without the account";
    EXPECT_TRUE(is_ready(account_->link_value(), text, "Ada's PC"));
    EXPECT_EQ(paths(), c.requests);

    // A retry repeats the whole sign-out.
    store_.fail(FakeCredentialStore::Action::Remove, std::nullopt);
    service_->set_reply({{"status", 204}});
    EXPECT_TRUE(run(commands().sign_out()).has_value());
    EXPECT_EQ(memory(), std::nullopt);
    EXPECT_EQ(entry(), std::nullopt);
    EXPECT_TRUE(reader.has_changed());
    EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account_->link_value()));
    ASSERT_EQ(paths(), std::vector<std::string>{"DELETE /api/app/session"});
    EXPECT_EQ(bearer_of(0), "Bearer " + kToken);
  }
}

TEST_F(SigninTest, SignOutWithoutASessionStillReportsAndDeletes) {
  // The entry cannot be parsed, so the account is restored without a session. Sign-out has no
  // token to send, but it must still remove the entry and wake the link's readers.
  store_.put(kSessionEntry, "left from an earlier run");
  account_ = Account::restore(store_, "pc");
  auto reader = account_->subscribe_link();
  EXPECT_TRUE(run(commands().sign_out()).has_value());
  EXPECT_TRUE(reader.has_changed());
  EXPECT_EQ(store_.stored(kSessionEntry), std::nullopt);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(SigninTest, DeviceNameWhileSharingRefreshesBeforeAnswering) {
  restore_signed_in(session());
  const std::string text = assertion(kNow + 86400);
  service_->set_reply(assertion_reply(text));
  sharing_ = true;
  // The name is trimmed at both ends and each inner run of spaces becomes one, so "  Ada's
  // laptop " is stored as "Ada's laptop".
  ASSERT_TRUE(run(commands().update_device_name("  Ada's   laptop ", sharing_)).has_value());
  EXPECT_EQ(account_->device_name().value(), "Ada's laptop");
  EXPECT_TRUE(is_ready(account_->link_value(), text, "Ada's laptop"));
  EXPECT_EQ(service_->requests().size(), 1U);
}

TEST_F(SigninTest, DeviceNameWhileNotSharingPublishesNothing) {
  restore_signed_in(session());
  // `sharing_` is still false, so the name is stored for later use while no assertion is fetched
  // and the link stays pending.
  ASSERT_TRUE(run(commands().update_device_name("Büro", sharing_)).has_value());
  EXPECT_EQ(account_->device_name().value(), "Büro");
  EXPECT_TRUE(std::holds_alternative<peer::LinkPending>(account_->link_value()));
  EXPECT_TRUE(service_->requests().empty());
}

// The command tells whether a run is sharing when it is called; the refresh
// follows that, not the periodic refresh's view of the state, which is only
// there once the setup hook has started it.
TEST_F(SigninTest, DeviceNameRefreshesWhenTheCommandFoundARunSharing) {
  restore_signed_in(session());
  const std::string text = assertion(kNow + 86400);
  service_->set_reply(assertion_reply(text));
  // `sharing_` stays false here, so the refresh can follow from nothing but the argument.
  ASSERT_TRUE(run(commands().update_device_name("Büro", true)).has_value());
  EXPECT_TRUE(is_ready(account_->link_value(), text, "Büro"));
  EXPECT_EQ(service_->requests().size(), 1U);
}

// --- device list --------------------------------------------------------------

TEST_F(SigninTest, DeviceListSignedOutAsksNoRelay) {
  ScriptedRelay relay;
  // The missing session is noticed before the lister is called, so the script needs no answers.
  EXPECT_EQ(run(commands(relay.lister()).devices("127.0.0.1:1")),
            std::unexpected(std::string(kSignInFirstText)));
  EXPECT_TRUE(relay.assertions.empty());
}

TEST_F(SigninTest, DeviceListRetriesOnceWithAFreshAssertionAfterRejection) {
  using relay::RelayError;
  const std::vector<proto::RelayDevice> two = {{100000001, "Büro", true}, {987654321, "", false}};
  const auto rejected = std::unexpected(RelayError::refused(proto::RefusalReason::AccountRejected));
  // Only AccountRejected is worth a second try, because a fresh assertion may change the answer.
  // The other refusals and the timeout end after one call. `asked` counts both the relay calls and
  // the assertion requests.
  const struct {
    std::string name;
    std::vector<relay::RelayResult<std::vector<proto::RelayDevice>>> answers;
    std::size_t asked;
    std::expected<json, std::string> expected;
  } cases[] = {
      {"rejected twice",
       {rejected, rejected},
       2,
       std::unexpected(std::string("Sunucu hesap doğrulamasını kabul etmedi."))},
      {"rejected, then two devices",
       {rejected, two},
       2,
       json::array(
           {{{"id", 100000001}, {"display", "100 000 001"}, {"name", "Büro"}, {"online", true}},
            {{"id", 987654321}, {"display", "987 654 321"}, {"name", ""}, {"online", false}}})},
      {"no devices", {std::vector<proto::RelayDevice>{}}, 1, json::array()},
      {"old relay",
       {std::unexpected(RelayError::refused(proto::RefusalReason::Protocol))},
       1,
       std::unexpected(
           std::string("Bu sunucu “Bilgisayarlarım” özelliğini desteklemiyor (eski sürüm)."))},
      {"offline",
       {std::unexpected(RelayError::refused(proto::RefusalReason::Offline))},
       1,
       std::unexpected(std::string("Sunucudan beklenmeyen bir yanıt geldi."))},
      {"timeout",
       {std::unexpected(RelayError::timeout())},
       1,
       std::unexpected(std::string("Sunucuya ulaşılamadı."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_signed_in(session());
    const std::string first = assertion(kNow + 86400);
    const std::string second = assertion(kNow + 86401);
    // With a rejection first, the relay is asked with `first`, then the forced request fetches
    // `second` and the relay is asked again. Without the force the cache, with a day left, would
    // offer `first` once more.
    service_->set_replies(json::array({assertion_reply(first), assertion_reply(second)}));
    ScriptedRelay relay;
    relay.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(run(commands(relay.lister()).devices("127.0.0.1:1")), c.expected);
    ASSERT_EQ(relay.assertions.size(), c.asked);
    EXPECT_EQ(relay.assertions[0], first);
    EXPECT_EQ(service_->requests().size(), c.asked);  // one forced assertion per retry
    if (c.asked == 2) {
      EXPECT_EQ(relay.assertions[1], second);
      EXPECT_EQ(account_->cached_assertion().value(), (CachedAssertion{second, kNow + 86401}));
    }
  }
}

TEST_F(SigninTest, DeviceListGivesUpAfterTenSecondsWithoutRetry) {
  restore_signed_in(session());
  service_->set_reply(assertion_reply(assertion(kNow + 86400)));
  // A relay that accepts connections and never answers.
  boost::asio::ip::tcp::acceptor silent(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<boost::asio::ip::tcp::socket> accepted;
  // Accepts again after each connection, so a retry by the client would be recorded as a second
  // socket. The sockets are kept because closing one would end the wait early.
  std::function<void()> accept_next = [&] {
    silent.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (!ec) {
        accepted.push_back(std::move(s));
        accept_next();
      }
    });
  };
  accept_next();
  auto result = std::make_shared<std::optional<std::expected<json, std::string>>>();
  boost::asio::co_spawn(
      ctx_,
      [](auto out, auto task) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(task));
      }(result, commands().devices("127.0.0.1:" + std::to_string(silent.local_endpoint().port()))),
      boost::asio::detached);
  // Both have to hold before time moves: the connection shows that the relay was asked, the
  // sleeper that the time limit is already running.
  ASSERT_TRUE(settle([&] { return accepted.size() == 1 && clock_.sleepers() == 1; }));
  clock_.advance(9s);
  ctx_.poll();
  EXPECT_FALSE(result->has_value());
  // The ninth second must not end the call and the tenth must, which places the limit at exactly
  // ten seconds.
  clock_.advance(1s);
  ASSERT_TRUE(settle([&] { return result->has_value(); }));
  EXPECT_EQ(**result, std::unexpected(std::string("Sunucuya ulaşılamadı.")));
  EXPECT_EQ(accepted.size(), 1U);
  silent.close();
}

// --- a request never acts on a newer session ------------------------------------

TEST_F(SigninTest, AStale401DoesNotEndANewerSession) {
  restore_signed_in(session("old_one", kOtherToken));
  service_->set_reply(held(status_reply(401)));
  auto result = std::make_shared<std::optional<std::expected<AccountStatus, std::string>>>();
  boost::asio::co_spawn(
      ctx_,
      [](auto out, auto task) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(task));
      }(result, commands().status()),
      boost::asio::detached);
  // The request with the old token has reached the service, so the new session is saved while the
  // 401 is still held back.
  ASSERT_TRUE(settle([] { return service_->requests().size() == 1; }));
  // Signed in anew while the old session's check is on its way.
  ASSERT_TRUE(run(account_->save_session(session())).has_value());
  service_->release();
  ASSERT_TRUE(settle([&] { return result->has_value(); }));
  // The 401 was meant for the old token, so it must be compared with the session held now before
  // anything is cleared. The answer is the new session, without the notice about an expired one.
  EXPECT_EQ(**result, AccountStatus::signed_in(session()));
  EXPECT_EQ(memory(), session());
  EXPECT_EQ(entry(), session());
}

TEST_F(SigninTest, ARefreshInFlightAtSignOutPublishesNothing) {
  restore_signed_in(session());
  // The first reply is held for the refresh, and the second answers the sign-out's DELETE, which
  // overtakes it.
  service_->set_replies(
      json::array({held(assertion_reply(assertion(kNow + 86400))), {{"status", 204}}}));
  bool refreshed = false;
  boost::asio::co_spawn(
      ctx_,
      [](bool* flag, auto task) -> boost::asio::awaitable<void> {
        co_await std::move(task);
        *flag = true;
      }(&refreshed, commands().refresh_assertion(false)),
      boost::asio::detached);
  ASSERT_TRUE(settle([] { return service_->requests().size() == 1; }));
  ASSERT_TRUE(run(commands().sign_out()).has_value());
  // Subscribed after the sign-out has reported, so a change would have to come from the late
  // reply.
  auto reader = account_->subscribe_link();
  service_->release();
  ASSERT_TRUE(settle([&] { return refreshed; }));
  EXPECT_FALSE(reader.has_changed());
  EXPECT_TRUE(std::holds_alternative<peer::LinkSignedOut>(account_->link_value()));
  // The held assertion is valid and made out to this device, so it must be dropped because its
  // session has ended and for no other reason.
  EXPECT_EQ(account_->cached_assertion().value(), std::nullopt);
}

}  // namespace
}  // namespace qerno::desktop
