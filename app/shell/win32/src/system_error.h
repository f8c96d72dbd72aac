// The system's own text for the last Win32 error, for error values.
#pragma once

#include <string>
#include <string_view>

namespace qerno::shell::win32 {

// "<what>: <the system's message> (error <code>)" for GetLastError(), in
// UTF-8, without the message's closing line break.
std::string last_error(std::string_view what);

}  // namespace qerno::shell::win32
