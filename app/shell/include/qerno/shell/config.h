// The fixed description of the application: who it is, its one window, the
// page's content security policy. Built into the program; never changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "1.2.3", optionally with "-pre" and "+build"; nothing else.
std::optional<SemVer> parse_semver(std::string_view text);

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  // macOS only: kept for the record, no effect on Linux or Windows.
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
};

struct ShellConfig {
  std::string display_name;
  std::string version;
  SemVer parsed_version;
  std::string app_identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::vector<WindowSettings> windows;
  std::string csp;
  bool global_script_api = false;
};

// This program's configuration.
const ShellConfig& shell_config();

// The application's data folder: $XDG_DATA_HOME (or $HOME/.local/share)
// followed by `app_identifier`. `env` reads one environment variable.
std::optional<std::filesystem::path> app_data_dir(
    std::string_view app_identifier,
    const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace qerno::shell
