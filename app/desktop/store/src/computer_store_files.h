// The file-system steps of the saved-computers store, one source per
// platform (computer_store_posix.cpp; win32/src/computer_store_win32.cpp), and the
// names of a save's temporary files, which both share.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qerno/desktop/computer_store.h"

namespace qerno::desktop::detail {

// The temporary file of a save of "name" is "name" + kTemporaryInfix + six
// random letters or digits + kTemporarySuffix, created anew (never opened
// when something has its name).
inline constexpr std::string_view kTemporaryInfix = ".";
inline constexpr std::string_view kTemporarySuffix = ".tmp";
inline constexpr std::size_t kTemporaryRandomChars = 6;

// Whether `name` is the name of a temporary file of a save of `file`.
bool is_temporary_of(std::string_view name, std::string_view file);

// Whether a temporary file last written at `written` is a leftover at `now`.
bool is_stale_temporary(std::chrono::system_clock::time_point written,
                        std::chrono::system_clock::time_point now);

// The whole file at `path` when it is a regular file of at most
// kMaxComputersFileBytes; otherwise why it is not read (Missing,
// CannotRead, TooLarge). Never waits on a FIFO or device in its place.
std::expected<std::string, LoadOutcome> read_computers_file(const std::filesystem::path& path);

// Replaces `path` with `text` through a temporary file in the same folder,
// written whole and flushed to disk before it is moved over `path`. The
// temporary file is gone on every path. The system's error text on failure;
// the old file is then untouched.
std::expected<void, std::string> replace_computers_file(
    const std::filesystem::path& path, std::string_view text,
    const ComputerStore::FolderFlush& flush_folder);

}  // namespace qerno::desktop::detail
