// The pair of backends with the host on this system's own screen capture and
// input injection: X11 on a private Xvfb display on Linux, GDI and SendInput
// on Wine's display on Windows.
#include <gtest/gtest.h>

#include "backend_pair.h"
#include "qerno/peer/host_backends.h"

namespace qerno::desktop {
namespace {

using desktop_testing::header_word;
constexpr auto kLimit = desktop_testing::kPairLimit;

class BackendPlatformPairTest : public desktop_testing::BackendPair {
 protected:
  peer::BackendFactory host_factory() override { return peer::make_host_backends(); }
};

TEST_F(BackendPlatformPairTest, TheViewerSeesTheHostsScreenAtItsSize) {
  auto [id, code] = share();
  ASSERT_EQ(id.size(), 9u);
  auto answer = connect(id, "code", code, false);
  ASSERT_TRUE(host_.next_event("host-event", "ask"));
  EXPECT_TRUE(host_.call("answer_approval", {{"allow", true}}).ok);
  auto connected = answer->wait(kLimit);
  ASSERT_TRUE(connected.has_value());
  ASSERT_TRUE(connected->ok) << connected->value.dump();
  ASSERT_TRUE(host_.next_event("host-event", "started"));

  // The shared monitor as the host's capture source describes it...
  auto info = viewer_.next_event("viewer-event", "info");
  ASSERT_TRUE(info);
  const auto& monitors = info->at("info").at("monitors");
  const auto shared = info->at("info").at("shared").get<std::size_t>();
  ASSERT_LT(shared, monitors.size());
  const auto width = monitors.at(shared).at("width").get<std::uint32_t>();
  const auto height = monitors.at(shared).at("height").get<std::uint32_t>();
  EXPECT_GT(width, 0u);
  EXPECT_GT(height, 0u);

  // ...is the size of the first frame the page gets: a keyframe of it.
  ASSERT_TRUE(frames_->wait_for_messages(1, kLimit));
  const auto message = frames_->messages().front();
  ASSERT_GE(message.size(), 16u);
  EXPECT_EQ(header_word(message, 0), width);
  EXPECT_EQ(header_word(message, 1), height);
  EXPECT_EQ(header_word(message, 2), 1u);
  EXPECT_GE(header_word(message, 3), 1u);

  EXPECT_TRUE(viewer_.call("disconnect").ok);
  ASSERT_TRUE(viewer_.next_event("viewer-event", "ended"));
  EXPECT_TRUE(host_.call("stop_sharing").ok);
  ASSERT_TRUE(host_.next_event("host-event", "stopped"));
}

}  // namespace
}  // namespace qerno::desktop
