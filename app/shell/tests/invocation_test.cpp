#include "qerno/shell/invocation.h"
#include "qerno/shell/frame_channel.h"
#include "qerno/shell_testing/fake_app.h"

#include <gtest/gtest.h>

#include <thread>

namespace qerno::shell {
namespace {

using shell_testing::AnswerBox;
using shell_testing::FakeApp;
using shell_testing::make_call;
using namespace std::chrono_literals;

TEST(Responder, AnswersOnceAndIgnoresLaterAnswers) {
  FakeApp app;
  auto [call, box] = make_call(app, "x");
  call.responder.resolve(42);
  call.responder.reject("late");
  EXPECT_FALSE(call.responder.pending());
  EXPECT_EQ(box->count(), 1);
  auto answer = box->wait(0ms);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, 42);
}

TEST(Responder, DroppedUnansweredRejectsWithOneText) {
  FakeApp app;
  std::shared_ptr<AnswerBox> box;
  {
    auto [call, b] = make_call(app, "x");
    box = b;
  }
  auto answer = box->wait(0ms);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, std::string(kDroppedAnswer));
  EXPECT_EQ(box->count(), 1);
}

TEST(Responder, MovedResponderAnswersOnlyFromItsNewOwner) {
  FakeApp app;
  auto [call, box] = make_call(app, "x");
  Invocation moved = std::move(call);
  EXPECT_EQ(box->count(), 0);
  std::thread worker([c = std::move(moved)]() mutable { c.responder.reject("Kod yanlış."); });
  worker.join();
  auto answer = box->wait(1s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "Kod yanlış.");
  EXPECT_EQ(box->count(), 1);
}

TEST(Responder, AssigningOverAPendingResponderRejectsTheOldCall) {
  FakeApp app;
  auto [first, first_box] = make_call(app, "a");
  auto [second, second_box] = make_call(app, "b");
  first.responder = std::move(second.responder);
  ASSERT_TRUE(first_box->wait(0ms));
  EXPECT_FALSE(first_box->wait(0ms)->ok);
  first.responder.resolve(nullptr);
  ASSERT_TRUE(second_box->wait(0ms));
  EXPECT_TRUE(second_box->wait(0ms)->ok);
  EXPECT_EQ(first_box->count(), 1);
  EXPECT_EQ(second_box->count(), 1);
}

TEST(ChannelId, ReadsOnlyAChannelReference) {
  struct Case {
    const char* json;
    bool ok;
    std::uint64_t id;
  };
  const Case cases[] = {
      {R"({"__qernoChannel": 7})", true, 7},
      {R"({"__qernoChannel": 9007199254740991})", true, 9007199254740991ULL},
      {R"({"__qernoChannel": 9007199254740992})", false, 0},
      {R"({"__qernoChannel": -1})", false, 0},
      {R"({"__qernoChannel": 1.5})", false, 0},
      {R"({"__qernoChannel": "7"})", false, 0},
      {R"({"__qernoChannel": 7, "x": 1})", false, 0},
      {R"({"id": 7})", false, 0},
      {R"(7)", false, 0},
      {R"(null)", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto id = channel_id_of(nlohmann::json::parse(c.json));
    EXPECT_EQ(id.has_value(), c.ok);
    if (c.ok && id) {
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(ReadFrameChannel, FindsThePagesChannelAndRefusesOtherValues) {
  FakeApp app;
  auto [id, channel] = app.open_channel();
  auto [call, box] = make_call(app, "connect", {{"frames", FakeApp::channel_arg(id)}});
  auto frames = read_frame_channel(call, "frames");
  ASSERT_TRUE(frames);
  ASSERT_TRUE((*frames)->send({1, 2, 3}));
  EXPECT_EQ(channel->messages(), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));

  auto missing = read_frame_channel(call, "other");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key other"), std::string::npos);

  call.args["frames"] = "abc";
  auto wrong = read_frame_channel(call, "frames");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("connect"), std::string::npos);
}

TEST(FakeApp, ClosedChannelsAndUnknownIdsRefuseSends) {
  FakeApp app;
  auto [id, channel] = app.open_channel();
  channel->close();
  EXPECT_FALSE(app.frame_channel(id)->send({1}));
  EXPECT_FALSE(app.frame_channel(id + 100)->send({1}));
}

}  // namespace
}  // namespace qerno::shell
