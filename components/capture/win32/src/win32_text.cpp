#include "win32_text.h"

#include <string>

#include "qerno/runtime/win32_text.h"

namespace qerno::capture::win32 {

std::string failure_text(std::string_view call, unsigned long code) {
  std::string text(call);
  text += " failed";
  if (code == 0) {
    return text;
  }
  if (const std::string message = runtime::win32::system_message(code); !message.empty()) {
    text += ": ";
    text += message;
  }
  text += " (error " + std::to_string(code) + ")";
  return text;
}

}  // namespace qerno::capture::win32
