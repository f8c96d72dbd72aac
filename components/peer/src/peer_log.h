// Warnings of the peer sessions, by log target ("peer::viewer",
// "peer::host", "peer::service"). The fuzz build has no logging and drops
// them. Safe from several threads.
#pragma once

#include <string_view>

namespace qerno::peer::detail {

void log_warning(std::string_view target, std::string_view line);
void log_info(std::string_view target, std::string_view line);

// Whether `target` writes debug lines; ask before making one, so that a
// line nobody reads costs nothing to format.
bool debug_enabled(std::string_view target);
void log_debug(std::string_view target, std::string_view line);

}  // namespace qerno::peer::detail
