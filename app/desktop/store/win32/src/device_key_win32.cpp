// "device.key" on Windows: read through a handle that does not follow links
// (FILE_FLAG_OPEN_REPARSE_POINT), created by moving a flushed temporary file
// into place with MoveFileExW without MOVEFILE_REPLACE_EXISTING, which never
// replaces a file that is there.
#include <windows.h>

#include <string>

#include "device_key_files.h"
#include "private_files_win32.h"
#include "qerno/desktop/device_key.h"
#include "qerno/shell/win32_support.h"

namespace qerno::desktop::detail {
namespace {

namespace win32 = shell::win32;

}  // namespace

std::expected<KeyRead, std::string> read_key_file(const std::filesystem::path& file,
                                                  const shell::FolderOwner&, SeedBuffer& out) {
  win32::Handle handle(::CreateFileW(
      file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return KeyRead::Missing;
    }
    return std::unexpected(win32::error_text(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return std::unexpected(win32::error_text(::GetLastError()));
  }
  // The link itself was opened: a key elsewhere is never adopted through it.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(std::string(kDeviceKeyNotAFileText));
  }
  out.size = 0;
  while (out.size < out.bytes.size()) {
    DWORD read = 0;
    if (!::ReadFile(handle.get(), out.bytes.data() + out.size,
                    static_cast<DWORD>(out.bytes.size() - out.size), &read, nullptr)) {
      return std::unexpected(win32::error_text(::GetLastError()));
    }
    if (read == 0) {
      break;
    }
    out.size += read;
  }
  return KeyRead::Read;
}

std::string missing_file_text() {
  return win32::error_text(ERROR_FILE_NOT_FOUND);
}

std::expected<KeyCreated, std::string> create_key_file(
    const std::filesystem::path& file, std::span<const std::uint8_t, relay::kSeedBytes> seed) {
  auto temp = write_temporary_file(
      file.native() + L".", L"",
      std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  if (!temp) {
    return std::unexpected(win32::error_text(temp.error()));
  }
  if (::MoveFileExW(temp->c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return KeyCreated::Created;
  }
  const DWORD error = ::GetLastError();
  ::DeleteFileW(temp->c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return KeyCreated::AlreadyThere;
  }
  return std::unexpected(win32::error_text(error));
}

}  // namespace qerno::desktop::detail
