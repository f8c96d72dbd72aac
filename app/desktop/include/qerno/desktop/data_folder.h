// This application's data folder, where "computers.json" and "device.key"
// live. The shell's path service names it (shell::app_data_dir: on Linux
// $XDG_DATA_HOME or ~/.local/share, joined with the application identifier);
// it is not made when it is named: the first writer creates it here.
//
// Plain file-system calls; safe from several threads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qerno::desktop {

// Creates `folder` and any missing parents, each new one readable by its
// owner only (0700); an existing folder is fine. The failure is the system's
// error text.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

}  // namespace qerno::desktop
