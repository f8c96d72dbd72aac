#include "qerno/shell/config.h"

#include <charconv>

namespace qerno::shell {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) {
      return false;
    }
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

ShellConfig make_config() {
  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "qerno Remote";
  main.width = 1040;
  main.height = 680;
  main.min_width = 820;
  main.min_height = 540;
  main.title_bar_style = TitleBarStyle::Overlay;
  main.hidden_title = true;

  ShellConfig config;
  config.display_name = "qerno Remote";
  config.version = "0.1.0";
  config.parsed_version = *parse_semver(config.version);
  config.app_identifier = "com.quvaro.qerno.remote";
  config.package_name = "qernoremote-app";
  config.description = "qerno Remote desktop app";
  config.authors = "";
  config.windows = {main};
  // The page opens no connection of any kind, not even to its own origin:
  // commands and events go through the script message handler, frame
  // channels through memory that the shell's web process extension shares
  // with the page. Without a connect-src of its own the page could fetch
  // from its origin under default-src.
  config.csp =
      "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
      "connect-src 'none'";
  config.global_script_api = true;
  return config;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build)) {
      return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) {
      return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    auto number = parse_number(text.substr(0, dot));
    if (!number) {
      return std::nullopt;
    }
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

const ShellConfig& shell_config() {
  static const ShellConfig config = make_config();
  return config;
}

std::optional<std::filesystem::path> app_data_dir(
    std::string_view app_identifier,
    const std::function<std::optional<std::string>(const char*)>& env) {
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / app_identifier;
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / app_identifier;
  }
  return std::nullopt;
}

}  // namespace qerno::shell
