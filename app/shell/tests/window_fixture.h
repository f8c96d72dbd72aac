// The real window under Xvfb, driven from a test page through the page's
// own script interface; the page reports back through the `report` command.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell/shell.h"
#include "qerno/shell_testing/window_driver.h"
#include "region_channels.h"

namespace qerno::shell {
namespace generated {
extern const std::span<const PackagedFile> kTestPageFiles;
}  // namespace generated

namespace window_testing {

using namespace std::chrono_literals;
constexpr auto kLimit = 30s;

inline AssetTable test_assets() {
  return AssetTable(generated::kTestPageFiles, page_assets().script_hashes_for("/app.js"),
                    {{"/index.html", {}}}, shell_config().csp);
}

inline std::uint32_t page_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (auto b : bytes) {
    sum = sum * 31 + b;
  }
  return sum;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override { shell_.reset(); }

  void open(SetupHook setup = {}, std::optional<AssetTable> assets = std::nullopt) {
    const bool test_page = !assets.has_value();
    auto context = build_app_context(assets ? std::move(*assets) : test_assets());
    context.page_defaults = {{"relay", "127.0.0.1:21116"}};
    auto shell =
        Shell::create(std::move(context), [this](Invocation& call) { return handle(call); },
                      std::move(setup), {.data_dir = data_folder_});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    if (test_page) {
      ASSERT_TRUE(wait_report("loaded"));
    } else {
      ASSERT_TRUE(window().run_until([&] { return window().page_loaded(); }, kLimit));
    }
  }

  bool handle(Invocation& call) {
    if (call.command == "report") {
      reports_.emplace_back(call.args.value("name", ""),
                            call.args.value("value", nlohmann::json()));
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "echo") {
      call.responder.resolve(call.args.value("value", nlohmann::json()));
      return true;
    }
    if (call.command == "drop") {
      Invocation dropped = std::move(call);  // dies here, unanswered
      return true;
    }
    if (call.command == "fail") {
      call.responder.reject("Kod yanlış.");
      return true;
    }
    if (call.command == "open_frames") {
      auto frames = read_frame_channel(call, "frames");
      if (!frames) {
        call.responder.reject(frames.error());
        return true;
      }
      frames_ = *frames;
      frames_id_ = channel_id_of(call.args["frames"]).value();
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }

  // The value of the latest report `name`, once it came.
  std::optional<nlohmann::json> wait_report(const std::string& name) {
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
    return *find();
  }

  void run_test(const std::string& call) { window().evaluate("window.tests." + call + ";"); }

  // The open window, driven as the page and the user would.
  shell_testing::WindowDriver window() { return shell_testing::WindowDriver(*shell_); }

  // Whether a file under `folder` holds the text "kalıcı" (as UTF-16 or UTF-8)
  // within the limit. WebKit's storage process writes it on its own schedule.
  static bool wait_until_stored(const std::filesystem::path& folder) {
    const std::string utf16{
        "k\0a\0l\0\x31\x01"
        "c\0\x31\x01",
        12};
    const std::string utf8 = "kalıcı";
    auto stored = [&] {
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
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (!stored() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);  // another process's write, not a timer of ours
    }
    return stored();
  }

  // The reports "frame" so far, once there are at least `count` of them.
  std::vector<nlohmann::json> wait_frames(std::size_t count) {
    std::vector<nlohmann::json> frames;
    window().run_until(
        [&] {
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
  std::unique_ptr<Shell> shell_;
  std::vector<std::pair<std::string, nlohmann::json>> reports_;
  std::shared_ptr<FrameChannel> frames_;
  std::uint64_t frames_id_ = 0;
};

}  // namespace window_testing
}  // namespace qerno::shell
