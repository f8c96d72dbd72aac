#include "system_error.h"

#include <windows.h>

#include <fmt/format.h>

#include "qerno/runtime/win32_text.h"

namespace qerno::shell::win32 {

std::string last_error(std::string_view what) {
  const DWORD code = GetLastError();
  return fmt::format("{}: {}", what, runtime::win32::system_error_text(code));
}

}  // namespace qerno::shell::win32
