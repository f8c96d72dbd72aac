// What the build step writes into the program: the page files, the shell's
// own scripts with their policy hashes, and the window icon.
#pragma once

#include "qerno/shell/assets.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace qerno::shell::generated {

extern const std::span<const PackagedFile> kPageFiles;
extern const std::string_view kIpcScript;
extern const std::string_view kIpcScriptHash;
extern const std::string_view kApiScript;
extern const std::string_view kApiScriptHash;
extern const std::string_view kDragScript;
extern const std::string_view kDragScriptHash;
extern const std::span<const std::uint8_t> kIconPng;

}  // namespace qerno::shell::generated
