// The saved-computers file on Windows: read through one handle that lets
// others read, write and replace the file meanwhile, replaced through a
// temporary file created exclusively, flushed with FlushFileBuffers and moved
// over the old one with MoveFileExW (MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH: the move is on disk when the call returns, so the
// folder needs no flush of its own).
#include <windows.h>

#include <memory>
#include <string>

#include "computer_store_files.h"
#include "private_files_win32.h"
#include "qerno/shell/win32_support.h"

namespace qerno::desktop {
namespace {

namespace win32 = shell::win32;

struct FindClose {
  void operator()(HANDLE search) const { ::FindClose(search); }
};

}  // namespace

namespace detail {

std::expected<std::string, LoadOutcome> read_computers_file(const std::filesystem::path& path) {
  // Full sharing: a load stands in the way of no other program's save
  // (Wine refuses to replace a file that is open at all). A folder in the
  // file's place does not open. No pipe or device can be put in a folder,
  // so what opens is a file.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    return std::unexpected(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                               ? LoadOutcome::Missing
                               : LoadOutcome::CannotRead);
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) {
    return std::unexpected(LoadOutcome::Missing);
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > kMaxComputersFileBytes) {
    return std::unexpected(LoadOutcome::TooLarge);
  }
  // One byte more than allowed tells a file that grew past the limit apart.
  std::string text(kMaxComputersFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), text.data() + got, static_cast<DWORD>(text.size() - got), &read,
                    nullptr)) {
      return std::unexpected(LoadOutcome::CannotRead);
    }
    if (read == 0) {
      break;
    }
    got += read;
  }
  if (got > kMaxComputersFileBytes) {
    return std::unexpected(LoadOutcome::TooLarge);
  }
  text.resize(got);
  return text;
}

std::expected<void, std::string> replace_computers_file(const std::filesystem::path& path,
                                                        std::string_view text,
                                                        const ComputerStore::FolderFlush&) {
  const std::wstring prefix = path.native() + win32::to_utf16(kTemporaryInfix);
  auto temp = write_temporary_file(prefix, win32::to_utf16(kTemporarySuffix), text);
  if (!temp) {
    return std::unexpected(win32::error_text(temp.error()));
  }
  if (!::MoveFileExW(temp->c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temp->c_str());
    return std::unexpected(win32::error_text(error));
  }
  return {};
}

}  // namespace detail

std::size_t remove_stale_temporaries(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point now) {
  const auto file = win32::to_utf8(path.filename().native());
  if (!file || file->empty()) {
    return 0;
  }
  const std::filesystem::path folder = path.parent_path();
  const std::wstring pattern = (folder.empty() ? std::filesystem::path(L".") : folder) / L"*";
  WIN32_FIND_DATAW found{};
  HANDLE first = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                    nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) {
    return 0;
  }
  const std::unique_ptr<void, FindClose> search(first);
  std::size_t removed = 0;
  do {
    const auto name = win32::to_utf8(found.cFileName);
    // Folders and links (reparse points) are never taken for a leftover.
    if (!name || !detail::is_temporary_of(*name, *file) ||
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !detail::is_stale_temporary(detail::to_system_time(found.ftLastWriteTime), now)) {
      continue;
    }
    if (::DeleteFileW((folder / found.cFileName).c_str())) {
      ++removed;
    }
  } while (::FindNextFileW(search.get(), &found));
  return removed;
}

}  // namespace qerno::desktop
