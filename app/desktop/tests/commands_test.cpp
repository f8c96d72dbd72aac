// The command handler and setup hook through the fake shell, with fakes of
// the services behind them.
#include "qerno/desktop/commands.h"

#include <gtest/gtest.h>

#include <chrono>

#include "backend_fakes.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/desktop/viewer_events.h"
#include "qerno/peer/device_name.h"
#include "qerno/runtime_testing/log_capture.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop {
namespace {

using nlohmann::json;
using shell::Answer;
using shell_testing::FakeApp;
using namespace std::chrono_literals;

// Leaves the lock poisoned: the exception unwinds through the scope of `held`, so the guard is
// destroyed by a failure while it holds the lock. The exception is swallowed here, and the test
// goes on with a lock that refuses later holders.
template <class T>
void poison(runtime::PoisonLock<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

// Records, for every viewer-event "ended", whether `viewer` was empty then.
class RecordingApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  // Looks at the slot at the moment of the event, which a check after the command could not do.
  // The payload is read before it is moved on to FakeApp. A poisoned lock is recorded as not
  // empty, because `slot` is then false.
  std::expected<void, std::string> emit(std::string_view name, json payload) override {
    if (name == kViewerEvent && payload.value("kind", "") == "ended") {
      auto state = managed().get<AppState>();
      auto slot = state->viewer.lock();
      ended_with_slot_empty.push_back(slot && !**slot);
    }
    return FakeApp::emit(name, std::move(payload));
  }
  std::vector<bool> ended_with_slot_empty;
};

// Runs commands against fake services with a real runtime and a real AppState. The fixture keeps a
// pointer to each fake it hands to the setup hook, so a test can prepare answers before a call and
// read the records after it.
class BackendTest : public ::testing::Test {
 protected:
  // The hook registers the services in app_.managed(). It also reads the unattended password once
  // and starts the account's periodic refresh, so these two entries stand at the head of the
  // fakes' call lists in the tests below.
  void SetUp() override {
    app_.managed().manage(state_);
    ASSERT_TRUE(make_setup_hook(parts())(app_).has_value());
  }
  // Stops the workers while the fakes, state_ and app_ still exist; the members are destroyed only
  // after TearDown.
  void TearDown() override { runtime_->stop(); }

  // Both loaders ignore the folder and return the fixture's own fakes. They capture `this`, so the
  // parts may not outlive the fixture.
  BackendParts parts() {
    BackendParts parts;
    parts.runtime = runtime_;
    parts.credentials = credentials_;
    parts.load_computers = [this](const std::filesystem::path&) { return computers_; };
    parts.restore_account = [this](const std::filesystem::path&) { return account_; };
    parts.sharing = sharing_;
    parts.viewers = connector_;
    return parts;
  }

  // Runs one command to its single answer. The handler returns true when it knows the name; the
  // answer may come later from a worker, so the box waits up to ten seconds. Without an answer the
  // test is marked as failed and gets a default Answer instead of reading an empty optional.
  Answer call(std::string name, json args = json::object()) {
    auto [invocation, box] = shell_testing::make_call(app_, std::move(name), std::move(args));
    EXPECT_TRUE(invoke_handler(invocation));
    auto answer = box->wait(10s);
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(box->count(), 1);
    return answer.value_or(Answer{});
  }

  static void expect_null(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
  }
  static void expect_rejected(const Answer& answer, std::string_view text) {
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_EQ(answer.value.get<std::string>(), text);
  }

  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 1, {}});
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeCredentialStore> credentials_ = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<desktop_testing::FakeComputers> computers_ =
      std::make_shared<desktop_testing::FakeComputers>();
  std::shared_ptr<desktop_testing::FakeAccount> account_ =
      std::make_shared<desktop_testing::FakeAccount>();
  std::shared_ptr<desktop_testing::FakeSharing> sharing_ =
      std::make_shared<desktop_testing::FakeSharing>();
  std::shared_ptr<desktop_testing::FakeConnector> connector_ =
      std::make_shared<desktop_testing::FakeConnector>();
  RecordingApp app_{"/qerno-test/data"};
};

// ----- dispatch and argument reading ------------------------------------------

TEST_F(BackendTest, NamesAreMatchedExactlyAndWhole) {
  // Each differs from a real name in one way: upper case, a trailing blank, only the first part,
  // something appended, or nothing at all.
  for (const char* name : {"Connect", "connect ", "start", "password_status2", ""}) {
    auto [invocation, box] = shell_testing::make_call(app_, name);
    EXPECT_FALSE(invoke_handler(invocation)) << name;
    // An unknown name leaves the responder unanswered, so the caller can still give the answer.
    EXPECT_TRUE(invocation.responder.pending()) << name;
  }
}

TEST_F(BackendTest, ArgumentsAreReadBeforeAnyBodyRuns) {
  struct Row {
    const char* command;
    const char* args;
    const char* rejection;
  };
  // There are two kinds of ID: connect takes it as text, the way it was typed, while set_favorite
  // and remove_computer take a number, and neither converts the other. Arguments that are no
  // object, like [true], read as a missing key.
  const Row rows[] = {
      {"start_sharing", R"({"relay":"r:1"})",
       "invalid args `viewOnly` for command `start_sharing`: command start_sharing missing "
       "required key viewOnly"},
      {"start_sharing", R"({"relay":"r:1","viewOnly":"yes"})",
       "invalid args `viewOnly` for command `start_sharing`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"start_sharing", R"({"relay":"r:1","viewOnly":false,"deviceName":7})",
       "invalid args `deviceName` for command `start_sharing`: invalid type: integer `7`, "
       "expected a string"},
      {"set_favorite", R"({"id":"123456789","favorite":true})",
       "invalid args `id` for command `set_favorite`: invalid type: string \"123456789\", "
       "expected u32"},
      {"set_favorite", R"({"id":-1,"favorite":true})",
       "invalid args `id` for command `set_favorite`: invalid value: integer `-1`, expected u32"},
      {"remove_computer", R"({"id":2.5})",
       "invalid args `id` for command `remove_computer`: invalid type: floating point `2.5`, "
       "expected u32"},
      {"set_password", R"({"password":null})",
       "invalid args `password` for command `set_password`: invalid type: null, expected a "
       "string"},
      {"answer_approval", R"([true])",
       "invalid args `allow` for command `answer_approval`: command answer_approval missing "
       "required key allow"},
      {"select_monitor", R"({"index":1.5})",
       "invalid args `index` for command `select_monitor`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"select_monitor", R"({"index":-1})",
       "invalid args `index` for command `select_monitor`: invalid value: integer `-1`, expected "
       "u32"},
      {"connect",
       R"({"relay":"r:1","id":123456789,"mode":"code","secret":"","remember":false,"frames":{"__qernoChannel":1}})",
       "invalid args `id` for command `connect`: invalid type: integer `123456789`, expected a "
       "string"},
      {"connect", R"({"relay":"r:1","id":"123456789","mode":"code","secret":"x","remember":false})",
       "invalid args `frames` for command `connect`: command connect missing required key "
       "frames"},
      {"account_sign_up", R"({"base":"","username":"u","password":"p"})",
       "invalid args `acknowledge` for command `account_sign_up`: command account_sign_up "
       "missing required key acknowledge"},
      {"send_input", R"({"event":{"type":"Move","x":0,"y":0}})",
       "invalid args `event` for command `send_input`: unknown variant string \"Move\", expected "
       "one of `move`, `button`, `wheel`, `key`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    expect_rejected(call(row.command, json::parse(row.args)), row.rejection);
  }
  // The fakes record their calls, so empty records prove that a bad argument stopped the command
  // before it touched a service, even where an earlier argument was good, as relay is in the first
  // row.
  EXPECT_EQ(sharing_->started(), 0u);
  EXPECT_TRUE(computers_->calls().empty());
  EXPECT_TRUE(connector_->dials().empty());
  EXPECT_TRUE(credentials_->calls().size() == 1);  // setup's read of the unattended password
}

TEST_F(BackendTest, ExtraKeysAreIgnoredAndValuesReachTheBodies) {
  expect_null(call("set_favorite", {{"id", 123456789}, {"favorite", true}, {"other", "x"}}));
  // 4294967295 and 0 both pass: these commands check only the range of 32 bits, not the nine
  // digits that connect asks for.
  expect_null(call("forget_password", {{"id", 4294967295u}}));
  expect_null(call("remove_computer", {{"id", 0}}));
  // The service's refusal becomes the rejection, and the blanks around the name reach the service
  // as they were sent.
  expect_rejected(call("set_nickname", {{"id", 123456789}, {"nickname", " Ev "}}),
                  "Bu bilgisayar listede yok.");
  auto listed = call("list_computers");
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, json::array({{{"id", 123456789}}}));
  EXPECT_EQ(computers_->calls(),
            (std::vector<std::string>{"set_favorite 123456789 true", "forget_password 4294967295",
                                      "remove 0", "set_nickname 123456789  Ev ", "list"}));
}

TEST_F(BackendTest, AccountCommandsReachTheAccountService) {
  EXPECT_EQ(call("account_status").value, json({{"signedIn", false}}));
  auto signed_in = call("account_sign_in", {{"base", ""}, {"username", "ada"}, {"password", "p"}});
  EXPECT_TRUE(signed_in.ok);
  // The record below holds "sign_up b ada false", so the missing consent is refused by the service
  // and not by the command.
  expect_rejected(
      call("account_sign_up",
           {{"base", "b"}, {"username", "ada"}, {"password", "p"}, {"acknowledge", false}}),
      "Devam etmek için bilgilendirmeyi onaylayın.");
  expect_null(call("account_sign_out"));
  EXPECT_EQ(call("account_devices", {{"relay", "r:1"}}).value, json::array());
  expect_null(call("set_device_name", {{"name", "Ofis"}}));
  EXPECT_EQ(account_->calls(),
            (std::vector<std::string>{"start_periodic_refresh", "status", "sign_in  ada",
                                      "sign_up b ada false", "sign_out", "devices r:1",
                                      "update_device_name Ofis false"}));
}

// ----- start-up ----------------------------------------------------------------

TEST_F(BackendTest, SetupFailsWithoutADataFolderAndRegistersNothing) {
  FakeApp bare;  // no data folder
  auto result = make_setup_hook(parts())(bare);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no data folder");
  // None of the three services may be left behind by the failed hook, or a command could find a
  // backend that is only partly set up.
  EXPECT_EQ(bare.managed().get<Unattended>(), nullptr);
  EXPECT_EQ(bare.managed().get<SavedComputers>(), nullptr);
  EXPECT_EQ(bare.managed().get<AccountService>(), nullptr);
}

// Uses no fixture, because each row has to fill or break the credential store before the hook
// reads it, and BackendTest has run the hook by the time a test begins.
TEST(BackendSetupTest, TheStoredUnattendedPasswordIsReadAtStartUp) {
  auto hash = session::hash_password("correct horse");
  struct Row {
    std::optional<std::string> stored;
    std::optional<std::string> failure;
    bool has_password;
  };
  // White space around the stored text is ignored. Text that cannot be decoded and a store that
  // cannot be opened both mean no password; neither stops the start-up.
  const Row rows[] = {
      {session::encode_password_hash(hash), std::nullopt, true},
      {"  " + session::encode_password_hash(hash) + "\n", std::nullopt, true},
      {"not a stored password", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "Anahtar zincirine ulaşılamadı: no bus", false},
  };
  for (const auto& row : rows) {
    auto runtime = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{1, 1, {}});
    auto credentials = std::make_shared<FakeCredentialStore>();
    if (row.stored)
      credentials->put("unattended-password", *row.stored);
    if (row.failure)
      credentials->fail(FakeCredentialStore::Action::Open, *row.failure);
    auto account = std::make_shared<desktop_testing::FakeAccount>();
    FakeApp app("/qerno-test/data");
    app.managed().manage(std::make_shared<AppState>());
    BackendParts parts{runtime,
                       credentials,
                       [](const std::filesystem::path&) {
                         return std::make_shared<desktop_testing::FakeComputers>();
                       },
                       [account](const std::filesystem::path&) { return account; },
                       std::make_shared<desktop_testing::FakeSharing>(),
                       std::make_shared<desktop_testing::FakeConnector>()};
    ASSERT_TRUE(make_setup_hook(parts)(app).has_value());
    auto [invocation, box] = shell_testing::make_call(app, "password_status");
    ASSERT_TRUE(invoke_handler(invocation));
    auto answer = box->wait(5s);
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, json(row.has_password)) << row.stored.value_or("(none)");
    // The account's refresh starts in every row, also when the credential store failed.
    EXPECT_EQ(account->calls(), std::vector<std::string>{"start_periodic_refresh"});
    runtime->stop();
  }
}

// ----- sharing -------------------------------------------------------------------

TEST_F(BackendTest, StartSharingStartsOneRunWithItsSettings) {
  expect_null(call("start_sharing",
                   {{"relay", "relay.example:21116"}, {"viewOnly", true}, {"deviceName", "Ofis"}}));
  ASSERT_EQ(sharing_->started(), 1u);
  auto& run = sharing_->runs().front();
  EXPECT_EQ(run.relay, "relay.example:21116");
  EXPECT_TRUE(run.view_only);
  // "Ofis" goes to the account service; the run itself shows the default name.
  EXPECT_EQ(run.shown_name, peer::default_device_name());
  // The run shares these slots with the state by pointer, which is how answer_approval and
  // answer_permission reach a question that the run asks.
  EXPECT_EQ(run.approval, state_->pending_approval);
  EXPECT_EQ(run.permission, state_->pending_permission);
  EXPECT_FALSE(run.stop.get());
  EXPECT_TRUE(is_sharing(*state_));
  // The probe was given away at setup, before there was a run, so it has to look at the state each
  // time it is called.
  EXPECT_TRUE(account_->sharing_probe()());

  // A second start while the run runs changes nothing.
  expect_null(
      call("start_sharing", {{"relay", "other:1"}, {"viewOnly", false}, {"deviceName", "Başka"}}));
  EXPECT_EQ(sharing_->started(), 1u);
  // The second start left no trace here either: its name "Başka" was not stored. The name of the
  // first was stored before the service heard that sharing had started.
  EXPECT_EQ(account_->calls(),
            (std::vector<std::string>{"start_periodic_refresh", "set_device_name Ofis",
                                      "sharing_started"}));

  expect_null(call("stop_sharing"));
  // Stopping sets the value to true and lets go of the sender, so the run can see the stop, and
  // is_sharing turns false although the run still holds its receiver.
  EXPECT_TRUE(run.stop.get());
  EXPECT_FALSE(run.stop.sender_alive());
  EXPECT_FALSE(is_sharing(*state_));
  expect_null(call("stop_sharing"));
}

TEST_F(BackendTest, AStartWithoutDeviceNameStoresTheEmptyName) {
  expect_null(
      call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}, {"deviceName", nullptr}}));
  // Entry 0 is setup's start_periodic_refresh. A null deviceName counts as absent, and the empty
  // name is still handed to the service.
  EXPECT_EQ(account_->calls()[1], "set_device_name ");
}

TEST_F(BackendTest, ARunThatEndedOnItsOwnIsReplaced) {
  expect_null(call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}}));
  ASSERT_EQ(sharing_->started(), 1u);
  sharing_->runs().clear();  // the run lets go of `stop`, as after a code lock-out
  // No stop command was given: is_sharing turns false because no receiver of `stop` is left.
  EXPECT_FALSE(is_sharing(*state_));
  expect_null(call("start_sharing", {{"relay", "r:2"}, {"viewOnly", false}}));
  ASSERT_EQ(sharing_->runs().size(), 1u);
  EXPECT_EQ(sharing_->runs().front().relay, "r:2");
  EXPECT_TRUE(is_sharing(*state_));
}

TEST_F(BackendTest, AFailedStartLeavesNoRun) {
  sharing_->fail_next("Cihaz anahtarı bozuk.");
  expect_rejected(
      call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}, {"deviceName", "A"}}),
      "Cihaz anahtarı bozuk.");
  EXPECT_FALSE(is_sharing(*state_));
  // The name is stored before the start is tried, so the failure does not undo it.
  EXPECT_EQ(account_->calls()[1], "set_device_name A");
  expect_null(call("end_session"));
}

TEST_F(BackendTest, EndSessionFiresTheRunsSignal) {
  expect_null(call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}}));
  auto listener = sharing_->runs().front().end_signal.listen();
  EXPECT_FALSE(listener.fired());
  expect_null(call("end_session"));
  EXPECT_TRUE(listener.fired());
  // The signal ends only the session; the run keeps going and still counts as sharing.
  EXPECT_TRUE(is_sharing(*state_));
}

TEST_F(BackendTest, AnswersGoToTheOpenQuestionOnce) {
  for (auto [command, slot] : {std::pair{"answer_approval", state_->pending_approval},
                               std::pair{"answer_permission", state_->pending_permission}}) {
    SCOPED_TRACE(command);
    expect_null(call(command, {{"allow", true}}));  // no question: nothing happens
    auto [sender, receiver] = runtime::make_reply<bool>();
    (*slot->lock())->emplace(std::move(sender));
    expect_null(call(command, {{"allow", false}}));
    // Two layers: value() shows that the sender was not lost, and the optional tells an answer of
    // false from no answer yet.
    EXPECT_EQ(receiver.try_receive().value(), std::optional<bool>(false));
    // Answering takes the sender out, so the next answer finds an empty slot and does nothing.
    EXPECT_FALSE((*slot->lock())->has_value());
    expect_null(call(command, {{"allow", true}}));
  }
}

TEST_F(BackendTest, APoisonedLockFailsItsCommandsForGood) {
  expect_null(call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}}));
  poison(state_->sharing);
  // The run still exists, yet a lock that cannot be taken counts as not sharing.
  EXPECT_FALSE(is_sharing(*state_));
  // The second round shows that a failed command does not clear the poison.
  for (int round = 0; round < 2; ++round) {
    expect_rejected(call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}}), "iç hata");
    expect_rejected(call("stop_sharing"), "iç hata");
    expect_rejected(call("end_session"), "iç hata");
  }
  // The approval slot and the viewer slot have locks of their own, so each has to be poisoned
  // before its commands fail.
  poison(*state_->pending_approval);
  expect_rejected(call("answer_approval", {{"allow", true}}), "iç hata");
  poison(state_->viewer);
  expect_rejected(call("disconnect"), "iç hata");
  expect_rejected(call("send_input", {{"event", {{"type", "move"}, {"x", 0}, {"y", 0}}}}),
                  "iç hata");
  EXPECT_EQ(sharing_->started(), 1u);
}

// ----- unattended password ------------------------------------------------------

TEST_F(BackendTest, PasswordRulesAndTheirTexts) {
  struct Row {
    std::string password;
    const char* text;  // null: accepted
  };
  // The length is checked first: "a\tb" has three characters and is called too short, though it
  // also holds a control character. \xc2\x85 is U+0085 in UTF-8, a control character outside
  // ASCII. The limits are 8 and 128, so 7 and 129 fail.
  const Row rows[] = {
      {"1234567", "Parola en az 8 karakter olmalı."},
      {"", "Parola en az 8 karakter olmalı."},
      {"a\tb", "Parola en az 8 karakter olmalı."},
      {"abcd\tefghij", "Parolada kontrol karakteri olamaz."},
      {"abcdefgh\xc2\x85", "Parolada kontrol karakteri olamaz."},
      {std::string(129, 'a'), "Parola en fazla 128 karakter olabilir."},
      {"12345678", nullptr},
  };
  for (const auto& row : rows) {
    auto answer = call("set_password", {{"password", row.password}});
    if (row.text == nullptr) {
      expect_null(answer);
    } else {
      expect_rejected(answer, row.text);
    }
  }
}

TEST_F(BackendTest, SetClearAndReenableThePassword) {
  auto unattended = app_.managed().get<Unattended>();
  // Notices each value published through the sender; get_and_mark_seen resets it, so the steps
  // below can be judged one by one.
  auto watcher = unattended->sender.subscribe();
  EXPECT_EQ(call("password_status").value, json(false));

  expect_null(call("set_password", {{"password", " şşşşşşşş "}}));
  EXPECT_EQ(call("password_status").value, json(true));
  auto stored = credentials_->stored("unattended-password");
  ASSERT_TRUE(stored.has_value());
  auto decoded = session::decode_password_hash(*stored);
  ASSERT_TRUE(decoded.has_value());
  // The stored text carries its salt, so hashing the same password with that salt must give the
  // same hash. It matches with the blanks still around the password, which shows that nothing was
  // trimmed.
  EXPECT_EQ(session::hash_with_salt(" şşşşşşşş ", decoded->salt), *decoded);
  EXPECT_TRUE(watcher.has_changed());
  (void)watcher.get_and_mark_seen();

  // The store refuses: the value stays the old one.
  credentials_->fail(FakeCredentialStore::Action::Write, "locked");
  expect_rejected(call("set_password", {{"password", "another password"}}),
                  "Anahtar zincirine yazılamadı: locked");
  // The new hash is published only after the store has taken it, so a failed write leaves the old
  // one in force and wakes no subscriber.
  EXPECT_EQ(*unattended->sender.get(), *decoded);
  EXPECT_FALSE(watcher.has_changed());

  // The hash itself stays the same, but it is published again, so subscribers are told of a
  // change.
  expect_null(call("reenable_password"));
  EXPECT_TRUE(watcher.has_changed());
  (void)watcher.get_and_mark_seen();
  EXPECT_EQ(call("password_status").value, json(true));

  credentials_->fail(FakeCredentialStore::Action::Remove, "locked");
  // A removal that fails keeps the password in force, so the backend and the store go on agreeing.
  expect_rejected(call("clear_password"), "Anahtar zincirinden silinemedi: locked");
  EXPECT_EQ(call("password_status").value, json(true));
  credentials_->fail(FakeCredentialStore::Action::Remove, std::nullopt);
  expect_null(call("clear_password"));
  EXPECT_EQ(call("password_status").value, json(false));
  EXPECT_FALSE(credentials_->stored("unattended-password").has_value());
  EXPECT_TRUE(watcher.has_changed());
  (void)watcher.get_and_mark_seen();
  expect_null(call("clear_password"));  // none set: still a change
  EXPECT_TRUE(watcher.has_changed());
}

// ----- connect ---------------------------------------------------------------

class ConnectTest : public BackendTest {
 protected:
  // Every call opens a new channel and keeps it in channel_, so that member means the channel of
  // the latest connect, also when that one was refused.
  json connect_args(std::string id, std::string mode, std::string secret, bool remember = false) {
    auto [channel_id, channel] = app_.open_channel();
    channel_ = channel;
    return {{"relay", "relay.example:21116"}, {"id", std::move(id)},
            {"mode", std::move(mode)},        {"secret", std::move(secret)},
            {"remember", remember},           {"frames", FakeApp::channel_arg(channel_id)}};
  }
  std::shared_ptr<shell_testing::FakeFrameChannel> channel_;
};

TEST_F(ConnectTest, InputIsCheckedBeforeAnythingIsDialled) {
  struct Row {
    const char* id;
    const char* mode;
    std::string secret;
    const char* text;
  };
  // The checks run in the order ID, mode, secret: "12345678" with mode "nonsense" is told about
  // its ID. "012345678" has nine digits and fails for its leading zero. "ABCD-2340" has the right
  // length and fails for its 0. An empty password asks for the remembered one, so it is looked up
  // instead of being called too short.
  const Row rows[] = {
      {"12345678", "code", "ABCD-2345", "ID 9 haneli olmalı."},
      {"1234567890", "code", "ABCD-2345", "ID 9 haneli olmalı."},
      {"012345678", "code", "ABCD-2345", "ID 9 haneli olmalı."},
      {"12345678a", "code", "ABCD-2345", "ID 9 haneli olmalı."},
      {"12345678", "nonsense", "", "ID 9 haneli olmalı."},
      {"123456789", "Code", "ABCD-2345", "Bilinmeyen giriş türü."},
      {"123456789", "", "ABCD-2345", "Bilinmeyen giriş türü."},
      {"123456789", "PASSWORD", "long enough", "Bilinmeyen giriş türü."},
      {"123456789", "code", "ABCD-234", "Kod 8 karakter olmalı, örneğin ABCD-2345."},
      {"123456789", "code", "ABCD-23450", "Kod 8 karakter olmalı, örneğin ABCD-2345."},
      {"123456789", "code", "ABCD-2340", "Kod 8 karakter olmalı, örneğin ABCD-2345."},
      {"123456789", "password", "1234567", "Parola en az 8 karakter olmalı."},
      {"123456789", "password", std::string(129, 'x'), "Parola en fazla 128 karakter olabilir."},
      {"123456789", "password", "", "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    SCOPED_TRACE(row.mode);
    expect_rejected(call("connect", connect_args(row.id, row.mode, row.secret)), row.text);
  }
  EXPECT_TRUE(connector_->dials().empty());
  // Only the empty password read the credential store.
  EXPECT_EQ(credentials_->calls(),
            (std::vector<std::string>{"read unattended-password", "read viewer-123456789"}));
}

TEST_F(ConnectTest, TheIdAndCodeAreReadAsTyped) {
  for (const char* id : {"123 456 789", "123-456-789", "123456789"}) {
    // A failing dial leaves the viewer slot free; after a success the next round would be refused
    // because a connection is open.
    connector_->script(session::SessionError::closed());
    expect_rejected(call("connect", connect_args(id, "code", " abcd-2345 ")),
                    "Karşı taraf bağlantıyı kapattı.");
  }
  auto dials = connector_->dials();
  ASSERT_EQ(dials.size(), 3u);
  for (const auto& dial : dials) {
    EXPECT_EQ(dial.host_id, 123456789u);
    EXPECT_EQ(dial.relay, "relay.example:21116");
    EXPECT_EQ(dial.mode, "code");
    // Blanks and the dash are dropped and letters raised, so dial gets one spelling however the
    // code was typed.
    EXPECT_EQ(dial.secret, "ABCD2345");
  }
  EXPECT_TRUE(channel_->messages().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ConnectTest, FailuresOfTheRelayAndTheSignIn) {
  struct Row {
    DialError error;
    std::string mode;
    std::string text;
  };
  // An unreachable relay, an offline device and the rate limit have texts for the user, while
  // Unavailable, a closed relay and a failed key exchange pass on the error's own text. A wrong
  // secret is called a code or a password after the mode of the connect.
  const Row rows[] = {
      {relay::RelayError::unreachable({{}, "could not resolve to any address"}), "code",
       "Sunucuya ulaşılamadı."},
      {relay::RelayError::refused(proto::RefusalReason::Offline), "code",
       "Bu ID'ye sahip cihaz şu an çevrim dışı."},
      {relay::RelayError::refused(proto::RefusalReason::RateLimited), "code",
       "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin."},
      {relay::RelayError::refused(proto::RefusalReason::Unavailable), "code",
       "the relay refused: Unavailable"},
      {relay::RelayError::closed(), "code", "the relay closed the connection"},
      {session::SessionError::wrong_secret(), "code", "Kod yanlış."},
      {session::SessionError::wrong_secret(), "password", "Parola yanlış."},
      {session::SessionError::not_accepted(), "password",
       "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok fazla "
       "yanlış deneme yapıldı."},
      {session::SessionError::key_exchange(), "code", "key exchange failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    connector_->script(row.error);
    auto secret = row.mode == "code" ? std::string("ABCD-2345") : std::string("typed password");
    // `remember` is true in each row, so the checks after the loop show that a failed connect
    // stores no password.
    expect_rejected(call("connect", connect_args("123456789", row.mode, secret, true)), row.text);
  }
  EXPECT_TRUE(credentials_->stored("viewer-123456789") == std::nullopt);
  EXPECT_TRUE(computers_->calls().empty());
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(connector_->started().empty());
  EXPECT_FALSE(*state_->viewer.lock().value());
}

// Even at the trace level a command leaves only its name in the log: its
// arguments, and the failure texts that quote them, can hold a code or a password.
TEST_F(ConnectTest, CommandsAreLoggedByNameOnly) {
  runtime_testing::LogCapture log("trace");
  connector_->script(session::SessionError::wrong_secret());
  expect_rejected(call("connect", connect_args("123456789", "password", "gizli-ğ-4711")),
                  "Parola yanlış.");
  auto quoted = connect_args("123456789", "code", "");
  // A number where text is expected: the rejection quotes it, and that text is what must stay out
  // of the log.
  quoted["secret"] = 48151623;
  expect_rejected(call("connect", quoted),
                  "invalid args `secret` for command `connect`: invalid type: integer "
                  "`48151623`, expected a string");
  expect_rejected(call("set_password", {{"password", "kısa"}}), "Parola en az 8 karakter olmalı.");
  const auto text = log.text();
  EXPECT_NE(text.find("command connect\n"), std::string::npos) << text;
  EXPECT_NE(text.find("command connect failed"), std::string::npos) << text;
  EXPECT_NE(text.find("command set_password failed"), std::string::npos) << text;
  for (const char* secret : {"gizli-ğ-4711", "48151623", "kısa"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(ConnectTest, AWrongRememberedPasswordIsForgotten) {
  credentials_->put("viewer-123456789", "remembered password");
  connector_->script(session::SessionError::wrong_secret());
  // An empty secret makes the backend dial with the stored password. When that turns out to be
  // wrong, it is deleted, the saved computer's password mark is cleared and the page is told that
  // the list changed.
  expect_rejected(call("connect", connect_args("123456789", "password", "")),
                  "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.");
  EXPECT_EQ(connector_->dials().at(0).secret, "remembered password");
  EXPECT_FALSE(credentials_->stored("viewer-123456789").has_value());
  EXPECT_EQ(computers_->calls(), std::vector<std::string>{"clear_saved_password 123456789"});
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "computers-changed");
}

TEST_F(ConnectTest, ARememberedPasswordThatCannotBeDeletedStaysRemembered) {
  credentials_->put("viewer-123456789", "remembered password");
  credentials_->fail(FakeCredentialStore::Action::Remove, "locked");
  connector_->script(session::SessionError::wrong_secret());
  expect_rejected(call("connect", connect_args("123456789", "password", "")),
                  "Anahtar zincirinden silinemedi: locked");
  // The mark in the list is cleared only after the deletion, so after this failure list and store
  // still agree that a password exists.
  EXPECT_TRUE(credentials_->stored("viewer-123456789").has_value());
  EXPECT_TRUE(computers_->calls().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ConnectTest, ARememberedPasswordThatBreaksTheRulesIsNone) {
  // "short" has five characters, below the minimum of eight, so the stored text counts as no
  // password and nothing is dialled.
  credentials_->put("viewer-123456789", "short");
  expect_rejected(call("connect", connect_args("123456789", "password", "")),
                  "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın.");
  credentials_->fail(FakeCredentialStore::Action::Read, "broken");
  expect_rejected(call("connect", connect_args("123456789", "password", "")),
                  "Anahtar zinciri okunamadı: broken");
  EXPECT_TRUE(connector_->dials().empty());
}

TEST_F(ConnectTest, ASuccessFillsTheSlotAndStartsTheSession) {
  struct Row {
    std::string mode;
    std::string secret;
    bool remember;
    std::optional<std::string> remembered;
  };
  credentials_->put("viewer-123456789", "remembered password");
  // Only the first row gives a password to remember, and with its blanks. In the second `remember`
  // is false, in the third the password came from the store already, and the fourth uses a code.
  const Row rows[] = {
      {"password", " typed password ", true, " typed password "},
      {"password", "typed password", false, std::nullopt},
      {"password", "", true, std::nullopt},
      {"code", "ABCD-2345", true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode + row.secret);
    expect_null(call("connect", connect_args("123 456 789", row.mode, row.secret, row.remember)));
    auto started = connector_->started();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().host_id, 123456789u);
    EXPECT_EQ(started.back().password, row.remembered);
    // Compared before the refused connect below, whose arguments replace channel_.
    EXPECT_EQ(started.back().frames, channel_);
    EXPECT_EQ(*state_->viewer.lock().value(), started.back().link);

    // Live: a further connect is refused before it dials.
    auto dials = connector_->dials().size();
    expect_rejected(call("connect", connect_args("123456789", "code", "ABCD-2345")),
                    "Zaten bir bağlantı açık.");
    EXPECT_EQ(connector_->dials().size(), dials);

    // Plays the end of the session. Without it the slot would stay filled and the next row would
    // be refused.
    finish_viewer_connection(app_, started.back().link, std::string(kClosedByUserText));
    EXPECT_FALSE(*state_->viewer.lock().value());
  }
  // One ended event for each of the four rows, with the slot emptied before the event: a page that
  // connects again on hearing it finds the slot free.
  EXPECT_EQ(app_.ended_with_slot_empty, std::vector<bool>(4, true));
  EXPECT_EQ(app_.events().back().payload,
            json({{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}}));
  EXPECT_TRUE(channel_->messages().empty());
}

TEST_F(ConnectTest, AnOverlappingConnectNeverEndsTheAnsweredOne) {
  // While this call dials, another connection becomes live.
  auto first = std::make_shared<ViewerLink>();
  // The slot is free when connect begins and taken once the dial returns, so connect has to look
  // again before it fills it. The guard here ends with the statement; held longer, it would be in
  // the way of that second look.
  connector_->during_next_dial([&] { **state_->viewer.lock() = first; });
  expect_rejected(call("connect", connect_args("123456789", "code", "ABCD-2345")),
                  "Zaten bir bağlantı açık.");
  EXPECT_EQ(*state_->viewer.lock().value(), first);
  EXPECT_TRUE(connector_->started().empty());
  // The dial itself succeeded, so its session has to be dropped unstarted.
  EXPECT_EQ(connector_->dropped_unstarted(), 1);
  EXPECT_TRUE(first->post(LinkSelectMonitor{1}).has_value());
}

// ----- viewer commands ---------------------------------------------------------

TEST_F(BackendTest, ViewerCommandsWithoutAConnection) {
  const json move = {{"type", "move"}, {"x", 0.5}, {"y", 0.5}};
  expect_rejected(call("disconnect"), "Bağlantı yok.");
  expect_rejected(call("select_monitor", {{"index", 4294967295u}}), "Bağlantı yok.");
  expect_rejected(call("send_input", {{"event", move}}), "Bağlantı yok.");
  expect_rejected(call("request_permission", {{"kind", "control"}}), "Bağlantı yok.");
  // The kind is checked before the connection, as are the button and the key below: bad input is
  // answered with what is wrong in it, and only good input with the lack of a connection. The case
  // of the kind matters.
  expect_rejected(call("request_permission", {{"kind", "Control"}}), "Bilinmeyen yetki.");
  expect_rejected(call("request_permission", {{"kind", ""}}), "Bilinmeyen yetki.");
  expect_rejected(
      call("send_input", {{"event", {{"type", "button"}, {"button", 3}, {"down", true}}}}),
      "bilinmeyen fare düğmesi");
  expect_rejected(
      call("send_input", {{"event", {{"type", "key"}, {"key", "Dead"}, {"down", true}}}}),
      "bilinmeyen tuş \"Dead\"");
}

TEST_F(BackendTest, ViewerCommandsReachTheLinkInTheOrderOfTheCalls) {
  auto link = std::make_shared<ViewerLink>();
  **state_->viewer.lock() = link;
  expect_null(call("send_input", {{"event", {{"type", "key"}, {"key", "a"}, {"down", true}}}}));
  expect_null(call("send_input", {{"event", {{"type", "key"}, {"key", "a"}, {"down", false}}}}));
  expect_null(call("select_monitor", {{"index", 2}}));
  expect_null(call("request_permission", {{"kind", "elevated"}}));
  // No session takes messages from this link, so the four calls stay countable. The refused kind
  // after them adds nothing.
  EXPECT_EQ(link->waiting(), 4u);
  expect_rejected(call("request_permission", {{"kind", "ELEVATED"}}), "Bilinmeyen yetki.");
  EXPECT_EQ(link->waiting(), 4u);

  expect_null(call("disconnect"));
  expect_null(call("disconnect"));
  link->close();
  // The link is closed but still in the slot, which gives another text than the empty slot after
  // finish_viewer_connection.
  expect_rejected(call("disconnect"), "Bağlantı kapandı.");
  expect_rejected(call("select_monitor", {{"index", 0}}), "Bağlantı kapandı.");
  finish_viewer_connection(app_, link, "stopped by host");
  expect_rejected(call("disconnect"), "Bağlantı yok.");
  EXPECT_EQ(app_.events().back().payload, json({{"kind", "ended"}, {"reason", "stopped by host"}}));
}

TEST_F(BackendTest, SetDeviceNameTellsWhetherSharingRuns) {
  expect_null(call("start_sharing", {{"relay", "r:1"}, {"viewOnly", false}}));
  expect_null(call("set_device_name", {{"name", "Ev"}}));
  // The flag is worked out when the command runs: the fake still holds the run, so the record ends
  // in true.
  EXPECT_EQ(account_->calls().back(), "update_device_name Ev true");
}

}  // namespace
}  // namespace qerno::desktop
