// Two backends in one process through the real qerno-relay program, each
// only through its commands and the fake shell: one shares the screen of its
// BackendFactory, the other connects to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_fakes.h"
#include "qerno/desktop/commands.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/desktop/peer_services.h"
#include "qerno/desktop/saved_computer_commands.h"
#include "qerno/relay_testing/relay_process.h"
#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop_testing {

inline constexpr auto kPairLimit = std::chrono::seconds(30);

// Word `index` of a frame message's header (little-endian).
inline std::uint32_t header_word(const std::vector<std::uint8_t>& message, std::size_t index) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    word |= std::uint32_t{message.at(index * 4 + i)} << (8 * i);
  }
  return word;
}

using nlohmann::json;
using shell_testing::FakeApp;

// One program's backend: its fake shell, keyring and data folder.
struct Side {
  runtime_testing::TestFolder folder;
  std::shared_ptr<desktop::FakeCredentialStore> keyring =
      std::make_shared<desktop::FakeCredentialStore>();
  std::unique_ptr<FakeApp> app;
  std::size_t seen = 0;  // events already looked at by next_event

  // The next event `name` of `kind` after those seen; earlier others are skipped.
  std::optional<json> next_event(std::string_view name, std::string_view kind) {
    while (app->wait_for_events(seen + 1, kPairLimit)) {
      auto events = app->events();
      const auto& event = events.at(seen++);
      if (event.name == name && event.payload.is_object() &&
          event.payload.value("kind", "") == kind) {
        return event.payload;
      }
    }
    return std::nullopt;
  }

  std::size_t count(std::string_view name, std::string_view kind = {}) const {
    std::size_t found = 0;
    for (const auto& event : app->events()) {
      if (event.name == name && (kind.empty() || (event.payload.is_object() &&
                                                  event.payload.value("kind", "") == kind))) {
        ++found;
      }
    }
    return found;
  }

  shell::Answer call(std::string command, json args = json::object()) {
    auto [invocation, box] = shell_testing::make_call(*app, std::move(command), std::move(args));
    EXPECT_TRUE(desktop::invoke_handler(invocation));
    auto answer = box->wait(kPairLimit);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(shell::Answer{});
  }
};

// Two backends and a relay: the host shares the screen its factory makes.
class BackendPair : public ::testing::Test {
 protected:
  // The host's screen and input.
  virtual peer::BackendFactory host_factory() = 0;

  void SetUp() override {
    ASSERT_FALSE(relay_.address().empty()) << relay_.first_line();
    for (Side* side : {&host_, &viewer_}) {
      side->app = std::make_unique<FakeApp>(side->folder.path());
      side->app->managed().manage(std::make_shared<desktop::AppState>());
      auto keyring = side->keyring;
      desktop::BackendParts parts{
          runtime_,
          keyring,
          [keyring](const std::filesystem::path& dir) {
            return desktop::SavedComputerCommands::load(dir, keyring);
          },
          [](const std::filesystem::path&) { return std::make_shared<FakeAccount>(); },
          std::make_shared<desktop::PeerSharing>(*runtime_, clock_, host_factory()),
          std::make_shared<desktop::PeerViewerConnector>(*runtime_, clock_)};
      ASSERT_TRUE(desktop::make_setup_hook(parts)(*side->app).has_value());
    }
  }
  void TearDown() override { runtime_->stop(); }

  // Starts sharing and answers the host's ID (digits only) and code.
  std::pair<std::string, std::string> share() {
    auto started = host_.call("start_sharing", {{"relay", relay_.address()}, {"viewOnly", false}});
    EXPECT_TRUE(started.ok) << started.value.dump();
    auto code = host_.next_event("host-event", "code");
    auto online = host_.next_event("host-event", "online");
    if (!code || !online) {
      ADD_FAILURE() << "the run did not go online";
      return {};
    }
    auto id = online->value("id", "");
    std::erase(id, ' ');
    return {id, code->value("code", "")};
  }

  // Starts `connect` on the viewer; the answer comes in the box.
  std::shared_ptr<shell_testing::AnswerBox> connect(std::string id, std::string mode,
                                                    std::string secret, bool remember) {
    auto [channel_id, channel] = viewer_.app->open_channel();
    frames_ = channel;
    json args{{"relay", relay_.address()}, {"id", std::move(id)},
              {"mode", std::move(mode)},   {"secret", std::move(secret)},
              {"remember", remember},      {"frames", FakeApp::channel_arg(channel_id)}};
    auto [invocation, box] = shell_testing::make_call(*viewer_.app, "connect", std::move(args));
    EXPECT_TRUE(desktop::invoke_handler(invocation));
    return box;
  }

  relay_testing::RelayProcess relay_{{QERNO_RELAY_BINARY, "127.0.0.1:0", true}};
  runtime::SystemClock clock_;
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{4, 2, {}});
  std::shared_ptr<shell_testing::FakeFrameChannel> frames_;
  Side host_;
  Side viewer_;
};

}  // namespace qerno::desktop_testing
