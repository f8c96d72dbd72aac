// A failed Win32 call as one line with the system's own message.
#pragma once

#include <string>
#include <string_view>

namespace qerno::capture::win32 {

// "<call> failed: <system message> (error <code>)", or "<call> failed" for
// code 0 (a call that failed without saying why).
std::string failure_text(std::string_view call, unsigned long code);

}  // namespace qerno::capture::win32
