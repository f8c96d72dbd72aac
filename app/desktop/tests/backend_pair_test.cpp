// Two backends in one process through the real qerno-relay program: one
// shares a scripted screen with a recording input sink, the other connects
// to it, each only through its commands and the fake shell.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend_pair.h"
#include "qerno/desktop/ui_input.h"
#include "qerno/peer_testing/scripted_backends.h"

namespace qerno::desktop {
namespace {

using desktop_testing::header_word;
using nlohmann::json;
constexpr auto kLimit = desktop_testing::kPairLimit;
constexpr std::string_view kPassword = "uzun-bir-parola";
constexpr std::uint32_t kScreenWidth = 96;
constexpr std::uint32_t kScreenHeight = 64;

class BackendPairTest : public desktop_testing::BackendPair {
 protected:
  peer::BackendFactory host_factory() override {
    return peer_testing::scripted_factory(screen_, input_, factory_calls_);
  }

  // Sets the host's unattended password, shares and connects with it: the
  // host's ID, or nothing when the connection failed.
  std::string connect_unattended(bool remember) {
    EXPECT_TRUE(host_.call("set_password", {{"password", kPassword}}).ok);
    auto id = share().first;
    auto connected = connect(id, "password", std::string(kPassword), remember)->wait(kLimit);
    if (!connected || !connected->ok) {
      ADD_FAILURE() << (connected ? connected->value.dump() : "no answer");
      return {};
    }
    return id;
  }

  // The viewer's first frame message: the whole screen as a keyframe.
  void expect_first_frame() {
    ASSERT_TRUE(frames_->wait_for_messages(1, kLimit));
    auto message = frames_->messages().front();
    ASSERT_GE(message.size(), 16u);
    EXPECT_EQ(header_word(message, 0), kScreenWidth);
    EXPECT_EQ(header_word(message, 1), kScreenHeight);
    EXPECT_EQ(header_word(message, 2), 1u);
    EXPECT_GE(header_word(message, 3), 1u);
  }

  bool wait_for_input(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (input_->all().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  std::shared_ptr<peer_testing::FakeScreen> screen_ =
      std::make_shared<peer_testing::FakeScreen>(kScreenWidth, kScreenHeight);
  std::shared_ptr<peer_testing::InputLog> input_ = std::make_shared<peer_testing::InputLog>();
  std::shared_ptr<std::size_t> factory_calls_ = std::make_shared<std::size_t>(0);
};

TEST_F(BackendPairTest, ACodeConnectionApprovedControlledAndClosedByTheViewer) {
  auto [id, code] = share();
  ASSERT_EQ(id.size(), 9u);
  ASSERT_EQ(code.size(), 9u) << code;  // "ABCD-2345"
  EXPECT_TRUE(is_sharing(*host_.app->managed().get<AppState>()));

  auto answer = connect(id, "code", code, false);
  ASSERT_TRUE(host_.next_event("host-event", "ask"));
  auto approved = host_.call("answer_approval", {{"allow", true}});
  EXPECT_TRUE(approved.ok);
  auto connected = answer->wait(kLimit);
  ASSERT_TRUE(connected.has_value());
  ASSERT_TRUE(connected->ok) << connected->value.dump();

  auto started = host_.next_event("host-event", "started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value("password", true), false);
  auto info = viewer_.next_event("viewer-event", "info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("info").at("monitors").size(), 1u);
  expect_first_frame();

  // The connection was recorded, without a password.
  auto listed = viewer_.call("list_computers");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].value("savedPassword", true), false);
  EXPECT_EQ(viewer_.count("computers-changed"), 1u);

  // Input reaches the host in order: the viewer has control.
  EXPECT_TRUE(
      viewer_.call("send_input", {{"event", {{"type", "move"}, {"x", 0.5}, {"y", 0.5}}}}).ok);
  EXPECT_TRUE(
      viewer_.call("send_input", {{"event", {{"type", "key"}, {"key", "a"}, {"down", true}}}}).ok);
  EXPECT_TRUE(
      viewer_.call("send_input", {{"event", {{"type", "key"}, {"key", "a"}, {"down", false}}}}).ok);
  ASSERT_TRUE(wait_for_input(3));
  auto applied = input_->all();
  ASSERT_EQ(applied.size(), 3u);
  const UiInput sent[] = {UiMove{0.5, 0.5}, UiKey{"a", true}, UiKey{"a", false}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(applied[i].event, to_input_event(sent[i]).value()) << i;
  }
  EXPECT_EQ(*factory_calls_, 1u);

  EXPECT_TRUE(viewer_.call("disconnect").ok);
  auto ended = viewer_.next_event("viewer-event", "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "Bağlantı kapatıldı.");
  EXPECT_FALSE(*viewer_.app->managed().get<AppState>()->viewer.lock().value());

  // The host's run goes on with a new code after the session's end.
  auto host_ended = host_.next_event("host-event", "ended");
  ASSERT_TRUE(host_ended);
  EXPECT_NE(host_ended->value("reason", "").find("closed by viewer"), std::string::npos);
  ASSERT_TRUE(host_.next_event("host-event", "code"));

  EXPECT_TRUE(host_.call("stop_sharing").ok);
  ASSERT_TRUE(host_.next_event("host-event", "stopped"));
  EXPECT_EQ(viewer_.count("viewer-event", "ended"), 1u);
}

TEST_F(BackendPairTest, AnUnattendedConnectionRememberedThenEndedByTheHost) {
  auto id = connect_unattended(true);
  ASSERT_EQ(id.size(), 9u);
  auto started = host_.next_event("host-event", "started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value("password", false), true);
  ASSERT_TRUE(viewer_.next_event("viewer-event", "info"));
  expect_first_frame();

  // The typed password is remembered for a favourite.
  EXPECT_EQ(viewer_.keyring->stored("viewer-" + id), kPassword);
  auto listed = viewer_.call("list_computers");
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].value("savedPassword", false), true);
  EXPECT_EQ(listed.value[0].value("favorite", false), true);
  // The viewer's computers survive in the data folder.
  EXPECT_NE(viewer_.folder.read("computers.json").find(id), std::string::npos);

  EXPECT_TRUE(host_.call("end_session").ok);
  auto ended = viewer_.next_event("viewer-event", "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "stopped by host");
  ASSERT_TRUE(host_.next_event("host-event", "ended"));
  // The run goes on: a new code, still sharing.
  ASSERT_TRUE(host_.next_event("host-event", "code"));
  EXPECT_TRUE(is_sharing(*host_.app->managed().get<AppState>()));
  EXPECT_EQ(viewer_.count("viewer-event", "ended"), 1u);
}

TEST_F(BackendPairTest, APageThatStopsTakingFramesClosesTheConnection) {
  ASSERT_EQ(connect_unattended(false).size(), 9u);
  expect_first_frame();

  // The page is gone: the next frame cannot be delivered.
  frames_->close();
  screen_->change_on_every_capture(true);
  auto ended = viewer_.next_event("viewer-event", "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "Bağlantı kapatıldı.");
  EXPECT_FALSE(*viewer_.app->managed().get<AppState>()->viewer.lock().value());
  auto host_ended = host_.next_event("host-event", "ended");
  ASSERT_TRUE(host_ended);
  EXPECT_NE(host_ended->value("reason", "").find("closed by viewer"), std::string::npos);
}

TEST_F(BackendPairTest, APageThatGoesAwayEndsTheConnectionAtOnceAsDisconnectDoes) {
  ASSERT_EQ(connect_unattended(false).size(), 9u);
  ASSERT_TRUE(host_.next_event("host-event", "started"));
  expect_first_frame();

  // The page is reloaded while the host's screen stands still: no frame is
  // sent that could fail, yet the connection ends.
  frames_->close();
  auto ended = viewer_.next_event("viewer-event", "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "Bağlantı kapatıldı.");
  EXPECT_FALSE(*viewer_.app->managed().get<AppState>()->viewer.lock().value());
  auto host_ended = host_.next_event("host-event", "ended");
  ASSERT_TRUE(host_ended);
  EXPECT_NE(host_ended->value("reason", "").find("closed by viewer"), std::string::npos);
  // The host's run goes on with a new code, as after a disconnect.
  ASSERT_TRUE(host_.next_event("host-event", "code"));
  EXPECT_EQ(viewer_.count("viewer-event", "ended"), 1u);
  EXPECT_EQ(frames_->messages().size(), 1u);
}

}  // namespace
}  // namespace qerno::desktop
