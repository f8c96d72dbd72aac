// This application's data folder: where "computers.json" and "device.key"
// live. On Linux it is $XDG_DATA_HOME (or ~/.local/share when that is unset,
// empty or not absolute) joined with the application identifier. The folder
// is not made when it is named; the first writer creates it.
//
// Pure functions and plain file-system calls; safe from several threads.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::desktop {

// The application identifier: the data folder's last component and the
// credential store's service name.
inline constexpr std::string_view kApplicationId = "com.quvaro.qerno.remote";

// The failure when neither variable names a usable folder.
inline constexpr std::string_view kNoDataFolderText =
    "the application data folder is unknown: HOME is not set";

// The data folder for these values of XDG_DATA_HOME and HOME (std::nullopt:
// not set). Pure: reads no environment.
std::expected<std::filesystem::path, std::string> data_folder_for(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home);

// data_folder_for() with the process's environment.
std::expected<std::filesystem::path, std::string> application_data_folder();

// Creates `folder` and any missing parents, each new one readable by its
// owner only (0700); an existing folder is fine. The failure is the system's
// error text.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

}  // namespace qerno::desktop
