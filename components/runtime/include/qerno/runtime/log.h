// Logging set-up (library qerno_log; kept apart from qerno_runtime, which
// the fuzz build links without spdlog).
//
//   int main() {
//     qerno::runtime::init_logging();        // QERNO_LOG, NO_COLOR
//     auto log = qerno::runtime::logger("peer::host");
//     log->warn("sign-in timed out");
//   }
//
// One spdlog logger per target name ("peer::host", "qerno_remote::signin",
// ...), all writing to one sink (standard output). The level filter comes from the
// environment variable QERNO_LOG: either a level ("warn") or a list of
// directives separated by commas, each a level or "target=level"
// ("warn,peer=debug,peer::host=trace"); a target directive covers that target
// and the targets below it ("peer" covers "peer::host"), the longest match
// wins, a bare level sets the default. Levels: trace, debug, info, warn,
// error, off, in any case. Absent, empty or invalid (any directive that does
// not parse), the filter is "warn". Colour is off when NO_COLOR is set to a
// non-empty value. Never log secrets: codes, passwords, tokens, keys.
// All functions are safe from several threads.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::runtime {

inline constexpr std::string_view kLogFilterVariable = "QERNO_LOG";
inline constexpr std::string_view kNoColorVariable = "NO_COLOR";

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::warn;
  // (target, level) in the order given.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // The level that applies to `target`.
  spdlog::level::level_enum level_for(std::string_view target) const;

  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

struct LogSettings {
  LogFilter filter;
  bool color = true;
};

// Parses a filter text; std::nullopt when any part of it is invalid.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The settings for the given values of QERNO_LOG and NO_COLOR (std::nullopt:
// the variable is not set). Pure: reads no environment.
LogSettings log_settings(std::optional<std::string_view> qerno_log,
                         std::optional<std::string_view> no_color);

// log_settings() for the process's environment.
LogSettings log_settings_from_env();

// Applies the settings to every logger, present and future. `sink` replaces
// the coloured standard-output sink (tests pass their own).
void init_logging(const LogSettings& settings, spdlog::sink_ptr sink = nullptr);

// init_logging(log_settings_from_env()).
void init_logging();

// The logger of `target`, created on first use with the level the current
// filter gives it. Before init_logging() the filter is "warn".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace qerno::runtime
