// The real window under Xvfb, driven from a test page through the page's
// own script interface; the page reports back through the `report` command.
#include "qerno/shell/shell.h"

#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell_testing/window_driver.h"
#include "region_channels.h"
#include "region_protocol.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace qerno::shell {
namespace generated {
// Defined in another source file. Without extern, a const at namespace scope would be private to
// this one and would need its value here.
extern const std::span<const PackagedFile> kTestPageFiles;
}  // namespace generated

namespace {

using namespace std::chrono_literals;
// The longest that one wait may take. A wait ends as soon as its condition holds, so only a
// failing test spends the whole time.
constexpr auto kLimit = 30s;

// Serves the test page's files under the policy of the shell's own configuration, so what the
// policy tests see blocked is blocked by the real rules. The script hashes come from the packaged
// assets' entry for /app.js.
AssetTable test_assets() {
  return AssetTable(generated::kTestPageFiles, page_assets().script_hashes_for("/app.js"),
                    {{"/index.html", {}}}, shell_config().csp);
}

// Must match the sum the test page reports for a buffer. It wraps at 32 bits and depends on the
// order of the bytes: {1, 2, 3} gives 1, then 1*31+2 = 33, then 33*31+3 = 1026. Leading zero bytes
// leave it unchanged, which is why tests compare the length as well.
std::uint32_t page_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (auto b : bytes) {
    sum = sum * 31 + b;
  }
  return sum;
}

// Random content makes bytes that are stale, shifted or swapped show up in the checksum. Needs
// sodium_init, which main calls before the tests run.
std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// The kernel puts "memfd:" before the name given to memfd_create when it lists such a file under
// /proc. It is searched for as a part of the text, since more text stands around it there.
constexpr std::string_view kRegionName = "memfd:qerno-frames";

// Descriptors of this process that hold a frame region.
int regions_held_here() {
  // Each entry adds 0 or 1, so two descriptors of the same region count as two.
  int held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form does not throw when a link cannot be read; such an entry counts as none.
    std::error_code failed;
    auto target = std::filesystem::read_symlink(entry.path(), failed).string();
    held += !failed && target.find(kRegionName) != std::string::npos;
  }
  return held;
}

// Mappings of frame regions in the page processes that this process started.
int regions_mapped_by_pages() {
  int mapped = 0;
  // The search below adds a line break after the number, so that parent 12 does not match a
  // process whose parent is 123.
  const std::string parent = "PPid:\t" + std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are no process, and processes that end during the scan, give an empty text and
    // are skipped by the test below.
    std::ifstream status(entry.path() / "status");
    std::string text{std::istreambuf_iterator<char>(status), {}};
    // The kernel cuts a process name to 15 characters, so the last "s" of WebKitWebProcess is
    // missing here.
    if (text.find("Name:\tWebKitWebProces") == std::string::npos ||
        text.find(parent + "\n") == std::string::npos) {
      continue;
    }
    // One line stands for one mapping, so a region mapped in two places counts twice.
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
  // In order of arrival. The hook writes here through the pointer it was given, so the object must
  // stay at its address; that is why copying is deleted.
  std::vector<region::PageAnswer> seen;
  // Must be declared before hook, whose initializer uses it. The lookup needs the web view class
  // to be set up already, so a Refusals is made after open().
  guint signal = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
        // The first value is the view that emits the signal, the second the message it received.
        if (count >= 2) {
          auto* message = WEBKIT_USER_MESSAGE(g_value_get_object(&values[1]));
          if (std::string_view(webkit_user_message_get_name(message)) == region::kRefusedMessage) {
            // An answer that cannot be read is not recorded, so a test that counts on it runs into
            // its time limit.
            if (auto answer =
                    region::read_page_answer(webkit_user_message_get_parameters(message))) {
              static_cast<Refusals*>(data)->seen.push_back(*answer);
            }
          }
        }
        // Keeps the hook in place; FALSE would remove it after the first message.
        return TRUE;
      },
      this, nullptr);
  Refusals() = default;
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
  // Runs before seen is destroyed, so no later message can reach a list that is gone.
  ~Refusals() { g_signal_remove_emission_hook(signal, hook); }
};

// A region made and offered by the test itself, as a faulty or forged sender
// would offer one to the page's process.
struct ForgedRegion {
  // Kept for the whole test, so that the bytes the page reports can be compared with the ones
  // written here.
  std::shared_ptr<SharedRegion> region;
  std::uint64_t id;

  // The caller picks the id, so a test can tell its own regions apart in the refusals. A region
  // that cannot be made throws out of value() and fails the test.
  ForgedRegion(std::uint64_t region_id, std::size_t size)
      : region(SharedRegion::create(region_id, size).value()), id(region_id) {
    randombytes_buf(region->data(), region->size());
  }

  // A view into the region, with no check of the range: offset plus length must stay within its
  // size, and the view must not outlive the region.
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
      // The list takes over the descriptor, so it is released here first; otherwise both the list
      // and fd would close it.
      int raw = fd.release();
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);
      message = webkit_user_message_new_with_fd_list(region::kRegionMessage, parameters, fds);
      // The message holds its own reference to the list, so the one from creating it is given up.
      g_object_unref(fds);
    } else {
      message = webkit_user_message_new(region::kRegionMessage, parameters);
    }
    // No reply is asked for. A refusal comes back as a separate message, which Refusals records.
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
  }

  // The honest form of the offer: the true size and a read-only descriptor. Tests that want one of
  // these wrong call the static form.
  void offer(WebKitWebView* view, std::uint64_t channel) const {
    offer(view, channel, id, region->size(), region->read_only_fd().value());
  }

  // Sends the numbers exactly as given, without comparing them to the region, so that a test can
  // announce a range that does not exist.
  void notify(WebKitWebView* view, std::uint64_t seq, std::uint64_t offset,
              std::uint64_t length) const {
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new(region::kFrameMessage,
                                region::to_variant(region::FrameNotice{id, seq, offset, length})),
        nullptr, nullptr, nullptr);
  }
};

// Holds one shell at a time and gathers what its page says. The page calls commands, handle()
// files them under reports_ or frames_, and the wait functions run the main loop until the wanted
// entry is there. Nothing arrives while a test does not run that loop, so a test starts something
// in the page and then waits for it.
class WindowTest : public ::testing::Test {
 protected:
  // The shell goes first, while the members its command handler writes to still exist.
  void TearDown() override { shell_.reset(); }

  // Without assets the test page is opened and its "loaded" report awaited, which also proves that
  // commands get through; with assets only the page load is awaited. A failed ASSERT here returns
  // from open() alone and does not end the calling test.
  void open(SetupHook setup = {}, std::optional<AssetTable> assets = std::nullopt) {
    const bool test_page = !assets.has_value();
    auto context = build_app_context(assets ? std::move(*assets) : test_assets());
    context.page_defaults = {{"relay", "127.0.0.1:21116"}};
    // The handler captures this fixture, so the shell must not outlive it.
    auto shell =
        Shell::create(std::move(context), [this](Invocation& call) { return handle(call); },
                      std::move(setup), {.data_dir = data_folder_});
    ASSERT_TRUE(shell) << shell.error();
    // window() dereferences shell_, so it can be used from this point on, and by a setup hook only
    // if that runs later than this.
    shell_ = std::move(*shell);
    if (test_page) {
      ASSERT_TRUE(wait_report("loaded"));
    } else {
      ASSERT_TRUE(window().run_until([&] { return window().page_loaded(); }, kLimit));
    }
  }

  // Returns true for a command it took, answered or not. False leaves the command to the shell,
  // which is how the "missing" case of roundTrip gets the not-found text.
  bool handle(Invocation& call) {
    if (call.command == "report") {
      // A report without a name or value is still stored, as an empty name or a null.
      reports_.emplace_back(call.args.value("name", ""),
                            call.args.value("value", nlohmann::json()));
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "echo") {
      call.responder.resolve(call.args.value("value", nlohmann::json()));
      return true;
    }
    // Takes the call and never answers it. The page must be told all the same:
    // CommandsResolveAndRejectWithTheExactText expects kDroppedAnswer for it.
    if (call.command == "drop") {
      Invocation dropped = std::move(call);  // dies here, unanswered
      return true;
    }
    if (call.command == "fail") {
      // The letter outside ASCII shows whether the text reaches the page with its encoding intact.
      call.responder.reject("Kod yanlış.");
      return true;
    }
    if (call.command == "open_frames") {
      // An argument that names no usable channel is reported to the page as an error, and frames_
      // stays as it was.
      auto frames = read_frame_channel(call, "frames");
      if (!frames) {
        call.responder.reject(frames.error());
        return true;
      }
      // open_channel() waits for this pointer to be set. The id is stored in the same call, so it
      // is there too when the wait ends.
      frames_ = *frames;
      frames_id_ = channel_id_of(call.args["frames"]).value();
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }

  // The value of the latest report `name`, once it came.
  std::optional<nlohmann::json> wait_report(const std::string& name) {
    // Searches from the newest entry back. The pointer leads into reports_ and is good only until
    // the next report is added, as the vector may move its entries.
    auto find = [&]() -> const nlohmann::json* {
      for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
        if (it->first == name) {
          return &it->second;
        }
      }
      return nullptr;
    };
    if (!window().run_until([&] { return find() != nullptr; }, kLimit)) {
      return std::nullopt;
    }
    // Looked up afresh and copied, so the result stays valid when reports_ grows or is cleared.
    return *find();
  }

  // Only starts the test in the page; results come later as reports. The text goes into the script
  // as it is, so it must be a complete call such as "frames()".
  void run_test(const std::string& call) { window().evaluate("window.tests." + call + ";"); }

  // The open window, driven as the page and the user would.
  shell_testing::WindowDriver window() { return shell_testing::WindowDriver(*shell_); }

  // Whether a file under `folder` holds the text "kalıcı" (as UTF-16 or UTF-8)
  // within the limit. WebKit's storage process writes it on its own schedule.
  static bool wait_until_stored(const std::filesystem::path& folder) {
    // Little-endian UTF-16, two bytes for each of the six letters; the dotless i, U+0131, becomes
    // 31 01. The length is given because the text holds zero bytes. The literal is split because
    // "\x01c" would be read as a single escape.
    const std::string utf16{
        "k\0a\0l\0\x31\x01"
        "c\0\x31\x01",
        12};
    const std::string utf8 = "kalıcı";
    auto stored = [&] {
      // A folder that cannot be read, or disappears during the walk, ends this pass without a
      // throw; the next pass starts from the top.
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (!it->is_regular_file()) {
          continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(utf16) != std::string::npos || bytes.find(utf8) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    // Polls by the clock instead of run_until, because callers may have closed the window by now
    // and there is no shell to drive.
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (!stored() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);  // another process's write, not a timer of ours
    }
    // Looks once more, so a value written just before the deadline still counts.
    return stored();
  }

  // The reports "frame" so far, once there are at least `count` of them.
  std::vector<nlohmann::json> wait_frames(std::size_t count) {
    // When the time runs out it returns what has come, which may be fewer than asked for. Callers
    // therefore check the size before they index.
    std::vector<nlohmann::json> frames;
    window().run_until(
        [&] {
          // The condition is evaluated many times, so the list is rebuilt on each turn to avoid
          // repeats.
          frames.clear();
          for (const auto& [name, value] : reports_) {
            if (name == "frame") {
              frames.push_back(value);
            }
          }
          return frames.size() >= count;
        },
        kLimit);
    return frames;
  }

  // Opens the test page's channel (frames()) and waits for the backend's end of it.
  void open_channel() {
    run_test("frames()");
    ASSERT_TRUE(window().run_until([&] { return frames_ != nullptr; }, kLimit));
  }

  // Removed with all it holds once the window has gone.
  runtime_testing::TestFolder data_dir_{"qerno-shell"};
  // The data folder the window is opened with; data_dir_ unless a test says otherwise.
  std::filesystem::path data_folder_ = data_dir_.path();
  // Null until open() has succeeded, and again after a test closes the window to look at what it
  // left behind.
  std::unique_ptr<Shell> shell_;
  // Name and value of each report in order of arrival. Tests clear it before they wait for a name
  // that has been reported before, or the old entry would end the wait at once.
  std::vector<std::pair<std::string, nlohmann::json>> reports_;
  // The backend's end of the channel. Tests hold on to it after the page is gone, to see how sends
  // fail then.
  std::shared_ptr<FrameChannel> frames_;
  // The id of the page's own channel, needed to address forged offers to it.
  std::uint64_t frames_id_ = 0;
};

// Sizes change only while the main loop runs, so the width is awaited each time and the height
// read after it.
TEST_F(WindowTest, OpensAtItsSizeAndKeepsItsMinimum) {
  open();
  ASSERT_TRUE(window().run_until([&] { return window().window_size().width == 1040; }, kLimit));
  EXPECT_EQ(window().window_size().width, 1040);
  EXPECT_EQ(window().window_size().height, 680);

  // Asked for less, the window stops at its minimum in both directions.
  window().request_window_size({400, 300});
  // Not asserted: if the window never shrinks, the comparisons below report the size it kept.
  window().run_until([&] { return window().window_size().width < 1040; }, kLimit);
  EXPECT_EQ(window().window_size().width, 820);
  EXPECT_EQ(window().window_size().height, 540);

  window().request_window_size({1300, 900});
  ASSERT_TRUE(window().run_until([&] { return window().window_size().width == 1300; }, kLimit));
  EXPECT_EQ(window().window_size().height, 900);
}

// One page test covers the ways a command can end: resolved, rejected, unknown to the backend, and
// dropped without an answer.
TEST_F(WindowTest, CommandsResolveAndRejectWithTheExactText) {
  open();
  run_test("roundTrip()");
  auto result = wait_report("roundTrip");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], nlohmann::json::parse(R"({"list":[1,"ş",null],"flag":true})"));
  EXPECT_EQ((*result)["err"], "Kod yanlış.");
  // The page must catch a plain string and not an error object, as it may show the text directly.
  EXPECT_EQ((*result)["errType"], "string");
  EXPECT_EQ((*result)["missing"], not_found_message("no_such_command"));
  EXPECT_EQ((*result)["dropped"], std::string(kDroppedAnswer));
}

TEST_F(WindowTest, NoCommandIsHandledBeforeSetupHasReturned) {
  bool setup_ran = false;
  open([&](App& app) -> std::expected<void, std::string> {
    // Let the page load and make its first call while setup still runs.
    EXPECT_TRUE(window().run_until([&] { return window().page_loaded(); }, kLimit));
    // The page has loaded, yet its "loaded" call has not reached handle(). It is held, not lost:
    // open() still waits for that report after setup.
    EXPECT_TRUE(reports_.empty());
    EXPECT_TRUE(app.data_dir());
    setup_ran = true;
    return {};
  });
  // Without this, a hook that never ran would let the test pass with none of its checks made.
  EXPECT_TRUE(setup_ran);
}

TEST_F(WindowTest, EventsReachThePageFromAnyThread) {
  open();
  run_test("listen()");
  ASSERT_TRUE(wait_report("listening"));
  // The main thread is stuck in join() while this runs, so emit must return without needing the
  // main loop. An ASSERT in here leaves only the lambda.
  std::thread worker([&] { ASSERT_TRUE(shell_->app().emit("test-event", {{"kind", "info"}})); });
  worker.join();
  auto event = wait_report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["name"], "test-event");
  EXPECT_EQ((*event)["payload"], nlohmann::json({{"kind", "info"}}));
}

TEST_F(WindowTest, AnEventPayloadArrivesAsDataWhateverItHolds) {
  open();
  run_test("listen()");
  ASSERT_TRUE(wait_report("listening"));
  // Texts that end a script literal or a script element, line separators,
  // and keys that a script object literal treats apart from plain data.
  const auto payload = nlohmann::json::parse(R"({
    "__proto__": {"polluted": true},
    "name": "a\u2028b\u2029c\n</script><script>window.broken = 1;</script>",
    "quote": "\"); window.broken = 1; (\"",
    "constructor": "x",
    "list": [1.5, -0, 9007199254740991, null, "ş"]
  })");
  ASSERT_TRUE(shell_->app().emit("test-event", payload));
  auto event = wait_report("event");
  ASSERT_TRUE(event);
  // Comparing the whole value also catches a key such as "__proto__" that got lost on the way.
  EXPECT_EQ((*event)["payload"], payload);
}

TEST_F(WindowTest, An8MiBFrameMessageArrivesIntactAndInOrder) {
  open();
  run_test("frames()");
  ASSERT_TRUE(window().run_until([&] { return frames_ != nullptr; }, kLimit));
  std::vector<std::uint8_t> big(8u << 20);
  randombytes_buf(big.data(), big.size());
  const std::vector<std::uint8_t> small = {1, 2, 3};
  // Both sends must finish while the main thread waits in join(), so neither may depend on the
  // page having read anything.
  std::thread worker([&] {
    EXPECT_TRUE(frames_->send(big));
    EXPECT_TRUE(frames_->send(small));
  });
  worker.join();
  std::size_t seen = 0;
  ASSERT_TRUE(window().run_until(
      [&] {
        // Counted anew on each turn; adding to the old count would reach 2 with a single frame
        // seen twice.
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
  // Reports keep their order of arrival, so index 0 being the 8,388,608 byte message is the check
  // of the order.
  EXPECT_EQ(frames[0]["isBuffer"], true);
  EXPECT_EQ(frames[0]["length"], big.size());
  EXPECT_EQ(frames[0]["sum"], page_checksum(big));
  EXPECT_EQ(frames[1]["length"], 3);
  EXPECT_EQ(frames[1]["sum"], page_checksum(small));

  // Once the page that made the channel is gone, sends on it fail.
  reports_.clear();
  // The reports were cleared first because the "loaded" from open() would otherwise end the next
  // wait before the reload had happened.
  window().evaluate("location.reload();");
  ASSERT_TRUE(wait_report("loaded"));
  EXPECT_FALSE(frames_->send(small));
}

TEST_F(WindowTest, AMessageLargerThanARegionArrivesIntactOnceThePageHasDrawn) {
  open();
  open_channel();
  const auto first = random_bytes(1000);
  // 5,242,883 bytes more than kRegionBytes, so it cannot fit a region of that size, and its odd
  // length would show any rounding.
  const auto large = random_bytes(kRegionBytes + (5 << 20) + 3);
  ASSERT_TRUE(frames_->send(first));
  // The page has not drawn the first message yet: no room for a larger region.
  EXPECT_EQ(frames_->send(large).error(), ChannelError::Full);
  ASSERT_EQ(wait_frames(1).size(), 1u);
  // The page's report and the freeing of the message's place are separate events, so seeing the
  // frame is not enough before the large send.
  ASSERT_TRUE(window().run_until([&] { return frames_->unread() == 0; }, kLimit));
  ASSERT_TRUE(frames_->send(large));
  ASSERT_TRUE(frames_->send(first));
  // Three in all, because the report of the first message is still in the list; the two new ones
  // are at 1 and 2.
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
  // Twelve must exceed kMaxUnreadMessages for a refusal to occur. The lengths run from 100,000 to
  // 100,011, so two swapped messages differ in length too.
  for (int n = 0; n < 12; ++n) {
    auto message = random_bytes(100'000 + n);
    auto sent = frames_->send(message);
    if (sent) {
      // Moved only after the send, and kept to be compared with what the page reports.
      accepted.push_back(std::move(message));
    } else {
      EXPECT_EQ(sent.error(), ChannelError::Full);
      ++full;
    }
  }
  EXPECT_EQ(accepted.size(), kMaxUnreadMessages);
  EXPECT_EQ(full, 12 - kMaxUnreadMessages);
  EXPECT_EQ(frames_->unread(), kMaxUnreadMessages);
  // Waiting runs the main loop for the first time since the sends. Only the accepted messages may
  // appear, in the order sent and with no gap where one was refused.
  auto frames = wait_frames(accepted.size());
  ASSERT_EQ(frames.size(), accepted.size());
  for (std::size_t n = 0; n < accepted.size(); ++n) {
    EXPECT_EQ(frames[n]["length"], accepted[n].size()) << n;
    EXPECT_EQ(frames[n]["sum"], page_checksum(accepted[n])) << n;
  }
  // Drawn, each message gives its place back.
  ASSERT_TRUE(window().run_until([&] { return frames_->unread() == 0; }, kLimit));
  // Shows that Full was a passing state and the channel is still usable.
  EXPECT_TRUE(frames_->send(random_bytes(10)));
}

TEST_F(WindowTest, AReloadEndsTheChannelAtOnceAndLetsGoOfItsRegion) {
  open();
  open_channel();
  bool ended = false;
  frames_->on_close([&] { ended = true; });
  ASSERT_TRUE(frames_->send(random_bytes(1 << 20)));
  ASSERT_EQ(wait_frames(1).size(), 1u);
  // One message leaves exactly one descriptor here. For the page only "more than none" is asked,
  // as one region may appear as several mappings.
  EXPECT_EQ(regions_held_here(), 1);
  EXPECT_GT(regions_mapped_by_pages(), 0);

  // Nothing is sent: the sender hears of the reload all the same.
  reports_.clear();
  window().evaluate("location.reload();");
  // Awaited before any further send, so the end can only have been noticed through the reload
  // itself.
  ASSERT_TRUE(window().run_until([&] { return ended; }, kLimit));
  ASSERT_TRUE(wait_report("loaded"));
  EXPECT_EQ(frames_->send(random_bytes(10)).error(), ChannelError::Closed);
  // Both sides must have let go: this process its descriptor, the page's process its mapping.
  // Either one alone would keep the region's memory in use.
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
  // Each turn finds one handler that is not blocked and blocks it, so the next search passes over
  // it; the search returns 0 when none is left. The mask names only the signal and the blocked
  // state, so the remaining arguments are ignored.
  while (gulong handler = g_signal_handler_find(
             view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), decide, 0,
             nullptr, nullptr, nullptr)) {
    g_signal_handler_block(view, handler);
    ++blocked;
  }
  // If nothing was blocked, the handler that keeps the page at home was not found and the test
  // would prove nothing.
  ASSERT_GT(blocked, 0u);
  // The address is only the base given to the supplied text, and gives the page its foreign
  // origin; nothing is fetched from it.
  webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>",
                            "https://example.invalid/");
  ASSERT_TRUE(window().run_until(
      [&] {
        return window().current_uri() == "https://example.invalid/" &&
               !webkit_web_view_is_loading(view);
      },
      kLimit));

  // The caller still gets a channel object, but one that is closed from the start.
  auto channel = shell_->app().frame_channel(1);
  EXPECT_EQ(channel->send(random_bytes(64)).error(), ChannelError::Closed);

  // A region offered to it anyway is refused by the page's process.
  Refusals refusals;
  ForgedRegion forged(900'001, 1 << 16);
  forged.offer(view, 1);
  forged.notify(view, 1, 0, 64);
  // Two refusals are due: one for the offer and one for the notice that refers to it.
  ASSERT_TRUE(window().run_until([&] { return refusals.seen.size() >= 2; }, kLimit));
  EXPECT_EQ(refusals.seen[0].region, forged.id);
  // A refused offer is answered with sequence 0, a refused notice with its own number. That is how
  // the two are told apart.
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
  // With kSize = 65,536 these start right at the end, end one byte past it (65,436 + 101 =
  // 65,537), or are one byte too long. In the third and fifth, offset plus length wraps around 64
  // bits to 2 and 3, so a check that simply adds the two would accept them.
  const Notice bad[] = {
      {1, kSize, 1},     {2, kSize - 100, 101},  {3, UINT64_MAX - 1, 4},
      {4, 0, kSize + 1}, {5, 8, UINT64_MAX - 4},
  };
  for (const auto& notice : bad) {
    forged.notify(view, notice.seq, notice.offset, notice.length);
  }
  // A region nobody offered.
  ForgedRegion unknown(900'101, kSize);
  // The region exists here but its id was never announced, so even a range that would fit has to
  // be refused.
  unknown.notify(view, 1, 0, 1);
  // A good notice after them: only it reaches the page, intact.
  forged.notify(view, 6, 128, 1000);

  // Regions the page's process must not map: writable, not sealed, smaller
  // than announced, or without a descriptor.
  const std::uint64_t refused_regions[] = {900'201, 900'202, 900'203, 900'204};
  {
    // Writable: opened to write through this process's own table.
    UniqueFd rw(memfd_create("qerno-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // A new memfd is empty. It gets its size before the seals, since F_SEAL_GROW would make this
    // call fail.
    ASSERT_EQ(ftruncate(rw.get(), kSize), 0);
    // Sealed against resizing, so that the writable descriptor is what sets this region apart.
    ASSERT_EQ(fcntl(rw.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    ForgedRegion::offer(view, frames_id_, refused_regions[0], kSize, std::move(rw));
    // Not sealed.
    UniqueFd loose(memfd_create("qerno-frames", MFD_CLOEXEC));
    // Created without MFD_ALLOW_SEALING, so seals cannot be added to it later either.
    ASSERT_EQ(ftruncate(loose.get(), kSize), 0);
    // Opening it again through /proc gives a descriptor with its own read-only mode; a duplicate
    // would share the writable one. The lack of seals is then what is left to refuse.
    UniqueFd loose_read(
        ::open(fmt::format("/proc/self/fd/{}", loose.get()).c_str(), O_RDONLY | O_CLOEXEC));
    ForgedRegion::offer(view, frames_id_, refused_regions[1], kSize, std::move(loose_read));
    // Smaller than it claims.
    ForgedRegion small(900'300, kSize);
    // Announces 131,072 bytes for a region of 65,536. A process that trusted this and read past
    // the real end would be killed by SIGBUS.
    ForgedRegion::offer(view, frames_id_, refused_regions[2], kSize * 2,
                        small.region->read_only_fd().value());
    // No descriptor.
    ForgedRegion::offer(view, frames_id_, refused_regions[3], kSize, UniqueFd());
  }

  // 5 bad notices, 1 for the unknown region and 4 refused regions: 10 answers.
  const std::size_t expected = std::size(bad) + 1 + std::size(refused_regions);
  ASSERT_TRUE(window().run_until([&] { return refusals.seen.size() >= expected; }, kLimit))
      << refusals.seen.size();
  auto frames = wait_frames(1);
  // Exactly one frame: the good notice with sequence 6. It also shows that the refusals before it
  // did not end the channel.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["length"], 1000);
  EXPECT_EQ(frames[0]["sum"], page_checksum(forged.bytes(128, 1000)));
  // Pairs of region and sequence, sorted on both sides because the order of the answers is not
  // part of the check. Equality also fails on a refusal that came twice or was not expected.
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

TEST_F(WindowTest, OperationsOutsideTheListAreRefusedAndListedOnesAnswer) {
  open();
  run_test("operations()");
  auto result = wait_report("operations");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["setSize"],
            "shell:window|set_size not allowed. Permissions associated with this command: none");
  EXPECT_EQ((*result)["tray"], "shell:tray|new is not supported by this shell");
  EXPECT_EQ((*result)["fullscreen"], false);
  EXPECT_EQ((*result)["name"], "qerno Remote");
  EXPECT_EQ((*result)["version"], "0.1.0");
  EXPECT_EQ((*result)["identifier"], "com.quvaro.qerno.remote");
  // The refused set_size must not have changed the window either.
  EXPECT_EQ(window().window_size().width, 1040);
}

TEST_F(WindowTest, WindowOperationsAnswerWhatTheWindowIsAndRefuseWhatItDoesNotDo) {
  open();
  ASSERT_TRUE(window().run_until([&] { return window().window_size().width == 1040; }, kLimit));
  struct Case {
    const char* operation;
    const char* args;
    const char* answer;  // {"ok": value} or {"err": text}
  };
  // Arguments and answers are JSON text, compared once parsed, so the order of keys is free. Rows
  // that expect "err" pin the exact wording the page receives.
  const Case cases[] = {
      {"shell:window|is_fullscreen", "{}", R"({"ok":false})"},
      {"shell:window|is_maximized", "{}", R"({"ok":false})"},
      {"shell:window|is_minimized", "{}", R"({"ok":false})"},
      {"shell:window|is_visible", "{}", R"({"ok":true})"},
      {"shell:window|is_decorated", "{}", R"({"ok":true})"},
      {"shell:window|is_resizable", "{}", R"({"ok":true})"},
      {"shell:window|is_maximizable", "{}", R"({"ok":true})"},
      {"shell:window|is_minimizable", "{}", R"({"ok":true})"},
      {"shell:window|is_closable", "{}", R"({"ok":true})"},
      {"shell:window|is_enabled", "{}", R"({"ok":true})"},
      {"shell:window|is_always_on_top", "{}", R"({"ok":false})"},
      {"shell:window|title", "{}", R"({"ok":"qerno Remote"})"},
      {"shell:window|scale_factor", "{}", R"({"ok":1})"},
      {"shell:window|inner_size", "{}", R"({"ok":{"width":1040,"height":680}})"},
      {"shell:window|outer_size", "{}", R"({"ok":{"width":1040,"height":680}})"},
      {"shell:window|get_all_windows", "{}", R"({"ok":["main"]})"},
      {"shell:window|set_fullscreen", R"({"label":"main"})",
       R"({"err":"set_fullscreen needs a flag"})"},
      {"shell:window|set_fullscreen", R"({"value":"yes"})",
       R"({"err":"set_fullscreen needs a flag"})"},
      {"shell:window|set_fullscreen", R"({"value":false})", R"({"ok":null})"},
      {"shell:window|start_dragging", "{}", R"({"err":"no pointer press to drag with"})"},
      {"shell:window|theme", "{}",
       R"({"err":"shell:window|theme is not supported by this shell"})"},
      {"shell:window|cursor_position", "{}",
       R"({"err":"shell:window|cursor_position is not supported by this shell"})"},
      {"shell:event|emit", R"({"payload":1})", R"({"err":"emit needs an event name"})"},
      {"shell:event|emit", R"({"event":"nobody-listens"})", R"({"ok":null})"},
  };
  auto calls = nlohmann::json::array();
  for (const auto& c : cases) {
    // Pairs of operation and arguments, in the order of the table; the answers carry no name and
    // are matched by position.
    calls.push_back({c.operation, nlohmann::json::parse(c.args)});
  }
  // Whether the window has the focus is up to the display; the answer is a flag all the same.
  calls.push_back({"shell:window|is_focused", nlohmann::json::object()});
  run_test("answers(" + calls.dump() + ")");
  auto answers = wait_report("answers");
  ASSERT_TRUE(answers);
  // Counts the extra is_focused call and ends the test on a mismatch, before the loop could index
  // past the answers.
  ASSERT_EQ(answers->size(), std::size(cases) + 1);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(std::string(cases[n].operation) + " " + cases[n].args);
    EXPECT_EQ((*answers)[n], nlohmann::json::parse(cases[n].answer));
  }
  // contains comes first, because looking up a missing "ok" would add it as null.
  EXPECT_TRUE(answers->back().contains("ok") && answers->back()["ok"].is_boolean())
      << answers->back();
}

TEST_F(WindowTest, AnInlineScriptIsBlockedByThePolicy) {
  open();
  run_test("inlineScript()");
  auto inline_result = wait_report("inline");
  ASSERT_TRUE(inline_result);
  EXPECT_EQ((*inline_result)["ran"], false);
  auto violation = wait_report("csp");
  ASSERT_TRUE(violation);
  // rfind from position 0 tests only the start of the text, so the narrower "script-src-elem" is
  // accepted as well.
  EXPECT_EQ((*violation)["directive"].get<std::string>().rfind("script-src", 0), 0u);
}

TEST_F(WindowTest, ThePageOpensNoConnectionNotEvenToItsOwnOrigin) {
  open();
  run_test("connect()");
  auto connect = wait_report("connect");
  ASSERT_TRUE(connect);
  // The failed fetch alone could have other causes; the violation below ties it to the policy.
  EXPECT_EQ((*connect)["fetched"], false);
  auto violation = wait_report("csp");
  ASSERT_TRUE(violation);
  EXPECT_EQ((*violation)["directive"], "connect-src");
}

TEST_F(WindowTest, ThePageHasARealSecureOriginAndCannotLeaveIt) {
  open();
  run_test("origin()");
  auto origin = wait_report("origin");
  ASSERT_TRUE(origin);
  EXPECT_EQ((*origin)["origin"], "qerno://localhost");
  EXPECT_EQ((*origin)["secure"], true);
  // The value open() put into page_defaults, seen from the page's side.
  EXPECT_EQ((*origin)["defaults"], nlohmann::json({{"relay", "127.0.0.1:21116"}}));

  // Removes the first "origin" report, so the wait after leave() needs a fresh answer from the
  // page.
  reports_.clear();
  run_test("leave()");
  // The page stays: a call made after the refused navigation is still answered by it.
  run_test("origin()");
  ASSERT_TRUE(wait_report("origin"));
  EXPECT_EQ(window().current_uri(), "qerno://localhost/index.html");
}

TEST_F(WindowTest, ZoomKeysReachThePageAndLeaveTheZoomAlone) {
  open();
  struct Key {
    unsigned value;
    const char* name;
  };
  const Key keys[] = {
      {GDK_KEY_plus, "+"}, {GDK_KEY_equal, "="}, {GDK_KEY_minus, "-"}, {GDK_KEY_0, "0"}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    // Every key reports under the same name, so the previous one must be gone before this wait.
    reports_.clear();
    ASSERT_TRUE(window().press_key(key.value, GDK_CONTROL_MASK));
    auto seen = wait_report("key");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["key"], key.name);
    EXPECT_EQ((*seen)["ctrl"], true);
    EXPECT_EQ(window().zoom_level(), 1.0);
  }
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  open();
  run_test("setStorage('kalıcı')");
  // A wait that ran out gives an empty optional, which is unequal to any text and stops the test
  // here.
  ASSERT_EQ(wait_report("stored"), "kalıcı");
  shell_.reset();
  // The value went to the data folder, not to memory only. WebKit's storage
  // process writes it on its own schedule, and a window opened before that
  // would read the old state: wait for the value in the files (as UTF-16 or
  // UTF-8) first, as a restart some time later would find it.
  EXPECT_TRUE(wait_until_stored(data_dir_ / "webview"));
  // The "loaded" report of the first window would otherwise satisfy open() before the second page
  // had started.
  reports_.clear();
  open();
  run_test("getStorage()");
  EXPECT_EQ(wait_report("storage"), "kalıcı");
}

TEST_F(WindowTest, TheDataFolderAndAllInItAreTheUsersAlone) {
  // A fresh data home, under the mask most sessions have.
  data_folder_ = data_dir_ / "home" / "com.quvaro.qerno.remote";
  // Under 022, new folders would come out as 0755 and files as 0644. Finding 0700 and 0600 below
  // therefore shows that the shell narrows the modes itself. The mask holds for the whole process,
  // so it is put back once the window is closed.
  const mode_t old_mask = ::umask(022);
  open();
  run_test("setStorage('kalıcı')");
  ASSERT_EQ(wait_report("stored"), "kalıcı");
  EXPECT_TRUE(wait_until_stored(data_folder_));
  shell_.reset();
  ::umask(old_mask);

  // Counts regular files, so that an empty folder does not pass as correct.
  std::size_t files = 0;
  auto check = [&](const std::filesystem::path& path) {
    // lstat does not follow links: a symbolic link is judged as itself and ends in the last branch
    // as a failure.
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // 07777 keeps the set-id and sticky bits along with the permissions, so a stray one of those
    // fails the comparison too.
    const auto mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      EXPECT_EQ(mode, 0700u) << path << " has mode " << std::oct << mode;
    } else if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(mode, 0600u) << path << " has mode " << std::oct << mode;
      ++files;
    } else {
      ADD_FAILURE() << path << " is neither a folder nor a file";
    }
  };
  // The recursive walk lists only what lies inside data_folder_, so the folder itself and its
  // parent are checked by hand.
  check(data_dir_ / "home");
  check(data_folder_);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_folder_)) {
    check(entry.path());
  }
  EXPECT_GT(files, 0u) << "the web view stored nothing to check";
}

TEST_F(WindowTest, ADataFolderOthersCanChangeIsNotUsed) {
  data_folder_ = data_dir_ / "com.quvaro.qerno.remote";
  ASSERT_TRUE(std::filesystem::create_directory(data_folder_));
  // Set with chmod because the mode given when a folder is created is cut down by the mask.
  ASSERT_EQ(::chmod(data_folder_.c_str(), 0777), 0);
  // Stays empty if the hook never ran, and holds an empty text if the folder was accepted, so the
  // two failures look different.
  std::optional<std::string> refusal;
  open([&](App& app) -> std::expected<void, std::string> {
    auto folder = app.data_dir();
    refusal = folder ? std::string() : folder.error();
    return {};
  });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "the data folder " + data_folder_.string() +
                          " can be changed by other users (mode 0777)");

  // The page still works, its data kept in memory only.
  run_test("setStorage('kalıcı')");
  ASSERT_EQ(wait_report("stored"), "kalıcı");
  // The window is closed before the folder is looked at, so anything written while closing would
  // be found as well.
  shell_.reset();
  EXPECT_TRUE(std::filesystem::is_empty(data_folder_));
}

TEST_F(WindowTest, ScreenshotOfThePackagedPage) {
  // Given its own assets, open() waits for the page load and not for a "loaded" report.
  open({}, page_assets());
  EXPECT_EQ(window().current_uri(), "qerno://localhost/index.html");
  const auto file = std::filesystem::path(QERNO_SCREENSHOT_DIR) / "qerno-remote-window.png";
  auto saved = window().save_screenshot(file, kLimit);
  ASSERT_TRUE(saved) << saved.error();
  std::ifstream png(file, std::ios::binary);
  char signature[8] = {};
  // The letters "PNG" follow one leading byte, hence the offset below. If the file is missing or
  // short the array keeps its zeros and the comparison fails.
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
}

}  // namespace
}  // namespace qerno::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // randombytes_buf is used all through the tests, so sodium is set up first; it returns a
  // negative number only on failure and 1 if it was ready already. gtk_init_check reports a
  // missing display as false, where gtk_init would end the program.
  if (sodium_init() < 0 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under Xvfb\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
