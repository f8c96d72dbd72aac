// Windows file-system steps shared by the writers of the data folder
// ("device.key", "computers.json"). Errors are system error codes
// (GetLastError). Safe from several threads.
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

namespace qerno::desktop::detail {

// Writes `bytes` to a new file named `prefix` + six random letters or digits
// + `suffix`, created only where no file has that name (CREATE_NEW), flushed
// to disk with FlushFileBuffers and closed: its path. Nothing is left behind
// on failure.
std::expected<std::filesystem::path, DWORD> write_temporary_file(std::wstring_view prefix,
                                                                 std::wstring_view suffix,
                                                                 std::string_view bytes);

// A file time (100 ns since 1601) as a point of the system clock.
std::chrono::system_clock::time_point to_system_time(const FILETIME& time);

}  // namespace qerno::desktop::detail
