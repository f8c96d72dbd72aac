// The frame channels from the backend to the page over shared memory: the
// messages arriving intact, the sender held back, the regions let go, and
// the page's process refusing what a faulty or forged sender offers it.
#include "qerno/shell/shell.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "region_channels.h"
#include "region_protocol.h"

#include "window_fixture.h"

namespace qerno::shell {
namespace {

using namespace window_testing;

constexpr std::string_view kRegionName = "memfd:qerno-frames";

// Descriptors of this process that hold a frame region.
int regions_held_here() {
  int held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    auto target = std::filesystem::read_symlink(entry.path(), failed).string();
    held += !failed && target.find(kRegionName) != std::string::npos;
  }
  return held;
}

// Mappings of frame regions in the page processes that this process started.
int regions_mapped_by_pages() {
  int mapped = 0;
  const std::string parent = "PPid:\t" + std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string text{std::istreambuf_iterator<char>(status), {}};
    if (text.find("Name:\tWebKitWebProces") == std::string::npos ||
        text.find(parent + "\n") == std::string::npos) {
      continue;
    }
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; std::getline(maps, line);) {
      mapped += line.find(kRegionName) != std::string::npos;
    }
  }
  return mapped;
}

// What the page's process answered with "qerno-refused", seen before any
// handler of the view (the shell's own takes them).
struct Refusals {
  std::vector<region::PageAnswer> seen;
  guint signal = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
        if (count >= 2) {
          auto* message = WEBKIT_USER_MESSAGE(g_value_get_object(&values[1]));
          if (std::string_view(webkit_user_message_get_name(message)) == region::kRefusedMessage) {
            if (auto answer =
                    region::read_page_answer(webkit_user_message_get_parameters(message))) {
              static_cast<Refusals*>(data)->seen.push_back(*answer);
            }
          }
        }
        return TRUE;
      },
      this, nullptr);
  Refusals() = default;
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
  ~Refusals() { g_signal_remove_emission_hook(signal, hook); }
};

// A region made and offered by the test itself, as a faulty or forged sender
// would offer one to the page's process.
struct ForgedRegion {
  std::shared_ptr<SharedRegion> region;
  std::uint64_t id;

  ForgedRegion(std::uint64_t region_id, std::size_t size)
      : region(SharedRegion::create(region_id, size).value()), id(region_id) {
    randombytes_buf(region->data(), region->size());
  }

  std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t length) const {
    return {region->data() + offset, length};
  }

  // Offers it for `channel` with `fd` (none: no descriptor at all) and
  // `size` as its announced size.
  static void offer(WebKitWebView* view, std::uint64_t channel, std::uint64_t id,
                    std::uint64_t size, UniqueFd fd) {
    auto* parameters = region::to_variant(region::RegionOffer{channel, id, size});
    WebKitUserMessage* message = nullptr;
    if (fd) {
      int raw = fd.release();
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);
      message = webkit_user_message_new_with_fd_list(region::kRegionMessage, parameters, fds);
      g_object_unref(fds);
    } else {
      message = webkit_user_message_new(region::kRegionMessage, parameters);
    }
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
  }

  void offer(WebKitWebView* view, std::uint64_t channel) const {
    offer(view, channel, id, region->size(), region->read_only_fd().value());
  }

  void notify(WebKitWebView* view, std::uint64_t seq, std::uint64_t offset,
              std::uint64_t length) const {
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new(region::kFrameMessage,
                                region::to_variant(region::FrameNotice{id, seq, offset, length})),
        nullptr, nullptr, nullptr);
  }
};

TEST_F(WindowTest, An8MiBFrameMessageArrivesIntactAndInOrder) {
  open();
  run_test("frames()");
  ASSERT_TRUE(window().run_until([&] { return frames_ != nullptr; }, kLimit));
  std::vector<std::uint8_t> big(8u << 20);
  randombytes_buf(big.data(), big.size());
  const std::vector<std::uint8_t> small = {1, 2, 3};
  std::thread worker([&] {
    EXPECT_TRUE(frames_->send(big));
    EXPECT_TRUE(frames_->send(small));
  });
  worker.join();
  std::size_t seen = 0;
  ASSERT_TRUE(window().run_until(
      [&] {
        seen = 0;
        for (const auto& [name, value] : reports_) {
          seen += name == "frame";
        }
        return seen >= 2;
      },
      kLimit));
  std::vector<nlohmann::json> frames;
  for (const auto& [name, value] : reports_) {
    if (name == "frame") {
      frames.push_back(value);
    }
  }
  EXPECT_EQ(frames[0]["isBuffer"], true);
  EXPECT_EQ(frames[0]["length"], big.size());
  EXPECT_EQ(frames[0]["sum"], page_checksum(big));
  EXPECT_EQ(frames[1]["length"], 3);
  EXPECT_EQ(frames[1]["sum"], page_checksum(small));

  // Once the page that made the channel is gone, sends on it fail.
  reports_.clear();
  window().evaluate("location.reload();");
  ASSERT_TRUE(wait_report("loaded"));
  EXPECT_FALSE(frames_->send(small));
}

TEST_F(WindowTest, AMessageLargerThanARegionArrivesIntactOnceThePageHasDrawn) {
  open();
  open_channel();
  const auto first = random_bytes(1000);
  const auto large = random_bytes(kRegionBytes + (5 << 20) + 3);
  ASSERT_TRUE(frames_->send(first));
  // The page has not drawn the first message yet: no room for a larger region.
  EXPECT_EQ(frames_->send(large).error(), ChannelError::Full);
  ASSERT_EQ(wait_frames(1).size(), 1u);
  ASSERT_TRUE(window().run_until([&] { return frames_->unread() == 0; }, kLimit));
  ASSERT_TRUE(frames_->send(large));
  ASSERT_TRUE(frames_->send(first));
  auto frames = wait_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["length"], large.size());
  EXPECT_EQ(frames[1]["sum"], page_checksum(large));
  EXPECT_EQ(frames[2]["sum"], page_checksum(first));
  // The page kept each buffer past its handler: it was detached by then.
  EXPECT_EQ(frames[1]["kept"], 0);
  EXPECT_EQ(frames[2]["kept"], 0);
  ASSERT_TRUE(window().run_until([&] { return frames_->unread() == 0; }, kLimit));
}

TEST_F(WindowTest, ASenderAheadOfThePageIsHeldBackUntilThePageHasDrawn) {
  open();
  open_channel();
  // The main thread does not run while these are sent: none reaches the page.
  std::vector<std::vector<std::uint8_t>> accepted;
  std::size_t full = 0;
  for (int n = 0; n < 12; ++n) {
    auto message = random_bytes(100'000 + n);
    auto sent = frames_->send(message);
    if (sent) {
      accepted.push_back(std::move(message));
    } else {
      EXPECT_EQ(sent.error(), ChannelError::Full);
      ++full;
    }
  }
  EXPECT_EQ(accepted.size(), kMaxUnreadMessages);
  EXPECT_EQ(full, 12 - kMaxUnreadMessages);
  EXPECT_EQ(frames_->unread(), kMaxUnreadMessages);
  auto frames = wait_frames(accepted.size());
  ASSERT_EQ(frames.size(), accepted.size());
  for (std::size_t n = 0; n < accepted.size(); ++n) {
    EXPECT_EQ(frames[n]["length"], accepted[n].size()) << n;
    EXPECT_EQ(frames[n]["sum"], page_checksum(accepted[n])) << n;
  }
  // Drawn, each message gives its place back.
  ASSERT_TRUE(window().run_until([&] { return frames_->unread() == 0; }, kLimit));
  EXPECT_TRUE(frames_->send(random_bytes(10)));
}

TEST_F(WindowTest, AReloadEndsTheChannelAtOnceAndLetsGoOfItsRegion) {
  open();
  open_channel();
  bool ended = false;
  frames_->on_close([&] { ended = true; });
  ASSERT_TRUE(frames_->send(random_bytes(1 << 20)));
  ASSERT_EQ(wait_frames(1).size(), 1u);
  EXPECT_EQ(regions_held_here(), 1);
  EXPECT_GT(regions_mapped_by_pages(), 0);

  // Nothing is sent: the sender hears of the reload all the same.
  reports_.clear();
  window().evaluate("location.reload();");
  ASSERT_TRUE(window().run_until([&] { return ended; }, kLimit));
  ASSERT_TRUE(wait_report("loaded"));
  EXPECT_EQ(frames_->send(random_bytes(10)).error(), ChannelError::Closed);
  EXPECT_EQ(regions_held_here(), 0);
  EXPECT_EQ(regions_mapped_by_pages(), 0);
}

TEST_F(WindowTest, APageOfAnotherOriginGetsNoChannel) {
  open();
  auto* view = window().web_view();
  // Past the shell's own refusal to leave the app's origin, as a page that
  // got elsewhere would be.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  std::size_t blocked = 0;
  while (gulong handler = g_signal_handler_find(
             view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), decide, 0,
             nullptr, nullptr, nullptr)) {
    g_signal_handler_block(view, handler);
    ++blocked;
  }
  ASSERT_GT(blocked, 0u);
  webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>",
                            "https://example.invalid/");
  ASSERT_TRUE(window().run_until(
      [&] {
        return window().current_uri() == "https://example.invalid/" &&
               !webkit_web_view_is_loading(view);
      },
      kLimit));

  auto channel = shell_->app().frame_channel(1);
  EXPECT_EQ(channel->send(random_bytes(64)).error(), ChannelError::Closed);

  // A region offered to it anyway is refused by the page's process.
  Refusals refusals;
  ForgedRegion forged(900'001, 1 << 16);
  forged.offer(view, 1);
  forged.notify(view, 1, 0, 64);
  ASSERT_TRUE(window().run_until([&] { return refusals.seen.size() >= 2; }, kLimit));
  EXPECT_EQ(refusals.seen[0].region, forged.id);
  EXPECT_EQ(refusals.seen[0].seq, 0u);
  EXPECT_EQ(refusals.seen[1].seq, 1u);
  EXPECT_EQ(regions_mapped_by_pages(), 0);
}

TEST_F(WindowTest, ThePagesProcessRefusesNoticesOutsideTheirRegionAndUnsoundRegions) {
  open();
  open_channel();
  auto* view = window().web_view();
  Refusals refusals;
  constexpr std::size_t kSize = 1 << 16;
  ForgedRegion forged(900'100, kSize);
  forged.offer(view, frames_id_);
  struct Notice {
    std::uint64_t seq;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Notice bad[] = {
      {1, kSize, 1},     {2, kSize - 100, 101},  {3, UINT64_MAX - 1, 4},
      {4, 0, kSize + 1}, {5, 8, UINT64_MAX - 4},
  };
  for (const auto& notice : bad) {
    forged.notify(view, notice.seq, notice.offset, notice.length);
  }
  // A region nobody offered.
  ForgedRegion unknown(900'101, kSize);
  unknown.notify(view, 1, 0, 1);
  // A good notice after them: only it reaches the page, intact.
  forged.notify(view, 6, 128, 1000);

  // Regions the page's process must not map: writable, not sealed, smaller
  // than announced, or without a descriptor.
  const std::uint64_t refused_regions[] = {900'201, 900'202, 900'203, 900'204};
  {
    // Writable: opened to write through this process's own table.
    UniqueFd rw(memfd_create("qerno-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(ftruncate(rw.get(), kSize), 0);
    ASSERT_EQ(fcntl(rw.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    ForgedRegion::offer(view, frames_id_, refused_regions[0], kSize, std::move(rw));
    // Not sealed.
    UniqueFd loose(memfd_create("qerno-frames", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(loose.get(), kSize), 0);
    UniqueFd loose_read(
        ::open(fmt::format("/proc/self/fd/{}", loose.get()).c_str(), O_RDONLY | O_CLOEXEC));
    ForgedRegion::offer(view, frames_id_, refused_regions[1], kSize, std::move(loose_read));
    // Smaller than it claims.
    ForgedRegion small(900'300, kSize);
    ForgedRegion::offer(view, frames_id_, refused_regions[2], kSize * 2,
                        small.region->read_only_fd().value());
    // No descriptor.
    ForgedRegion::offer(view, frames_id_, refused_regions[3], kSize, UniqueFd());
  }

  const std::size_t expected = std::size(bad) + 1 + std::size(refused_regions);
  ASSERT_TRUE(window().run_until([&] { return refusals.seen.size() >= expected; }, kLimit))
      << refusals.seen.size();
  auto frames = wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["length"], 1000);
  EXPECT_EQ(frames[0]["sum"], page_checksum(forged.bytes(128, 1000)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& answer : refusals.seen) {
    seen.emplace_back(answer.region, answer.seq);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  for (const auto& notice : bad) {
    want.emplace_back(forged.id, notice.seq);
  }
  want.emplace_back(unknown.id, 1);
  for (auto id : refused_regions) {
    want.emplace_back(id, 0);
  }
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace qerno::shell
