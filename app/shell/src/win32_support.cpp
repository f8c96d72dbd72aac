#include "qerno/shell/win32_support.h"

namespace qerno::shell::win32 {

std::string path_text(const std::filesystem::path& path) {
  return runtime::win32::to_utf8_replacing(path.native());
}

DWORD Handle::close() {
  if (!*this) {
    handle_ = nullptr;
    return 0;
  }
  const BOOL closed = ::CloseHandle(std::exchange(handle_, nullptr));
  return closed ? 0 : ::GetLastError();
}

void Handle::reset(HANDLE handle) {
  if (*this) {
    ::CloseHandle(handle_);
  }
  handle_ = handle;
}

}  // namespace qerno::shell::win32
