// Texts from Win32: wide strings as UTF-8, and a failed call as one line
// with the system's own message.
#pragma once

#include <string>
#include <string_view>

namespace qerno::capture::win32 {

// `text` up to its first zero character, as UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string utf8(std::wstring_view text);

// "<call> failed: <system message> (error <code>)", or "<call> failed" for
// code 0 (a call that failed without saying why).
std::string failure_text(std::string_view call, unsigned long code);

}  // namespace qerno::capture::win32
