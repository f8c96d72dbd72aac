// The application handle: what the backend may ask of the shell.
//
// Thread rules: `emit`, `run_on_main_thread`, `frame_channel` and `managed`
// are safe from any thread. `data_dir` is a pure lookup. The shell's main
// thread runs the window's event loop, the setup hook and the command
// handler; anything that must touch the window goes through
// `run_on_main_thread`.
#pragma once

#include "qerno/shell/frame_channel.h"
#include "qerno/shell/invocation.h"
#include "qerno/shell/managed.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qerno::shell {

class App {
 public:
  virtual ~App() = default;

  // Sends the event `name` with `payload` to every listener of the page.
  // Fails when the window is gone; callers may ignore the failure.
  virtual std::expected<void, std::string> emit(std::string_view name, nlohmann::json payload) = 0;

  // Runs `step` later on the main thread, in the order of the calls.
  virtual void run_on_main_thread(std::function<void()> step) = 0;

  // The channel the page created with `id`. Unknown ids give a channel
  // whose sends fail.
  virtual std::shared_ptr<FrameChannel> frame_channel(std::uint64_t id) = 0;

  // This application's data folder, or why there is none: it cannot be
  // resolved, or it is not the user's alone (the window's shell makes it
  // private when it starts; a fake may name one that does not exist yet).
  virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;

  virtual ManagedValues& managed() = 0;
};

// The setup hook: runs once on the main thread after the window exists and
// before the page's first command. An error ends the program.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

}  // namespace qerno::shell
