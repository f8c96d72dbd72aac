// The system's own text for a Win32 error code, for error values.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace qerno::shell::win32 {

// "<the system's message> (error <code>)", in UTF-8, without the message's
// closing line break.
std::string system_error_text(DWORD code);

// "<what>: " followed by system_error_text(GetLastError()).
std::string last_error(std::string_view what);

}  // namespace qerno::shell::win32
