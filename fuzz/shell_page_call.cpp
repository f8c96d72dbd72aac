// The text a page posts to the shell's message handler, then the channel
// references in its arguments.
#include "qerno/shell/frame_channel.h"
#include "qerno/shell/page_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto call = qerno::shell::parse_page_call(text)) {
    if (call->command.empty() && text.find("\"cmd\"") == std::string_view::npos) {
      std::abort();  // a call is only read from a "cmd" key
    }
    if (call->args.is_object()) {
      for (const auto& [key, value] : call->args.items()) {
        if (auto id = qerno::shell::channel_id_of(value)) {
          if (*id > (std::uint64_t{1} << 53) - 1) {
            std::abort();
          }
        }
      }
    }
    (void)call->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
