#include "qerno/desktop/data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qerno::desktop {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string_view(value);
}

// Relative values are ignored, as the XDG base directory rules ask.
bool usable(std::optional<std::string_view> value) {
  return value && !value->empty() && value->front() == '/';
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_folder_for(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home) {
  std::filesystem::path base;
  if (usable(xdg_data_home)) {
    base = std::filesystem::path(*xdg_data_home);
  } else if (usable(home)) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::unexpected(std::string(kNoDataFolderText));
  }
  return base / kApplicationId;
}

std::expected<std::filesystem::path, std::string> application_data_folder() {
  return data_folder_for(env("XDG_DATA_HOME"), env("HOME"));
}

std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty() || part == "/") {
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) == 0) {
      continue;
    }
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST && std::filesystem::is_directory(partial, ec)) {
      continue;
    }
    return std::unexpected(std::generic_category().message(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

}  // namespace qerno::desktop
