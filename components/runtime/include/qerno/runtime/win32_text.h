// Text between the program (UTF-8) and Win32 (UTF-16), and the system's own
// texts for its error codes. Windows only; safe from several threads.
#pragma once

#ifndef _WIN32
#error "win32_text.h is part of the Windows build only"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace qerno::runtime::win32 {

// UTF-16 of a UTF-8 text; bytes that are not well-formed UTF-8 become U+FFFD.
std::wstring to_utf16(std::string_view utf8);

// UTF-8 of a UTF-16 text; nullopt when it holds an unpaired surrogate, which
// no UTF-8 text can carry.
std::optional<std::string> to_utf8(std::wstring_view utf16);

// UTF-8 of a UTF-16 text for showing it: an unpaired surrogate becomes U+FFFD.
std::string to_utf8_replacing(std::wstring_view utf16);

// The system's message for error `code` (GetLastError and the like), in
// UTF-8 and without the line break it ends with; empty when the system has
// none.
std::string system_message(unsigned long code);

// The system's message, or "error N" when it has none.
std::string error_text(unsigned long code);

// "<the system's message> (error N)", or "error N" when it has none.
std::string system_error_text(unsigned long code);

}  // namespace qerno::runtime::win32
