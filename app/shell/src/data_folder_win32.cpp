#include "qerno/shell/data_folder.h"

#include "qerno/shell/win32_support.h"

// After windows.h (win32_support.h), which they need.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>

namespace qerno::shell {
namespace {

FolderError system_error(DWORD code) {
  return FolderError{FolderError::Kind::System, win32::error_text(code)};
}

// 0 when `folder` is a folder, ERROR_DIRECTORY when something else has its
// name, or the error of looking.
DWORD check_is_folder(const std::filesystem::path& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return ::GetLastError();
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_DIRECTORY;
}

// Creates `folder` and, first, whichever of its parents are missing. Only
// missing folders are touched: a drive root or a network share above them
// is never created. 0, or the error of the first that cannot be made.
DWORD create_missing(const std::filesystem::path& folder) {
  if (::CreateDirectoryW(folder.c_str(), nullptr)) {
    return 0;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    return check_is_folder(folder);
  }
  const auto parent = folder.parent_path();
  if (error != ERROR_PATH_NOT_FOUND || parent.empty() || parent == folder) {
    return error;
  }
  if (error = create_missing(parent); error != 0) {
    return error;
  }
  if (::CreateDirectoryW(folder.c_str(), nullptr)) {
    return 0;
  }
  error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS ? check_is_folder(folder) : error;
}

struct TaskMemFree {
  void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

}  // namespace

std::expected<void, FolderError> make_private_folder(const std::filesystem::path& folder,
                                                     const FolderOwner&) {
  if (folder.empty()) {
    return std::unexpected(system_error(ERROR_PATH_NOT_FOUND));
  }
  // An absolute path, so that walking up to the parents ends at its root.
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(folder, ignored);
  const auto& target = absolute.empty() ? folder : absolute;
  if (const DWORD error = create_missing(target); error != 0) {
    return std::unexpected(system_error(error));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> roaming_data_folder(
    std::string_view app_identifier) {
  wchar_t* raw = nullptr;
  const HRESULT result =
      ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  const std::unique_ptr<wchar_t, TaskMemFree> owned(raw);
  if (FAILED(result) || raw == nullptr) {
    return std::unexpected(win32::error_text(static_cast<DWORD>(result)));
  }
  return std::filesystem::path(raw) / win32::to_utf16(app_identifier);
}

}  // namespace qerno::shell
