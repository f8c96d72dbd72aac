/*
 * Turns a filter text and a colour setting into levels and one shared output for named loggers.
 * Loggers are created on first request and kept in a process-wide registry, where they all write
 * through one distributing sink. That lets init_logging() redirect and re-level loggers that
 * callers already hold. A logger requested before init_logging() works too, with the default
 * filter and stdout.
 */
#include "qerno/runtime/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qerno::runtime {

namespace {

constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// Ignores case but wants the whole name: "WARN" matches, while "warning" and an empty text give
// null.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  auto l = lower(text);
  for (const auto& [name, level] : kLevels) {
    if (l == name) {
      return level;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) {
    return false;
  }
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "peer" covers "peer" and "peer::host", not "peering".
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) {
    return std::nullopt;
  }
  return std::string(v);
}

// The mutex guards the filter and the logger map, which must change together so that each logger's
// level fits the current filter.
struct Registry {
  std::mutex mutex;
  LogFilter filter;
  // Loggers hold this sink for good; replacing its child sinks redirects them all at once.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  // std::less<> allows a lookup by string_view without building a string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() : sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto s = make_stdout(true);
    format(*s);
    sink->set_sinks({s});
  }

  static spdlog::sink_ptr make_stdout(bool color) {
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  }

  static void format(spdlog::sinks::sink& s) {
    s.set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(kPattern),
                                                                spdlog::pattern_time_type::utc));
  }
};

// Built on first use, so a logger can be requested even while other static objects are being
// initialized.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  auto level = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [directive, l] : targets) {
    // The longest covering directive wins, whatever the order: with "peer::host=debug,peer=info",
    // the target "peer::host::io" gets debug. Between equal directives, >= lets the later one win.
    if (covers(directive, target) && (!matched || directive.size() >= best)) {
      level = l;
      best = directive.size();
      matched = true;
    }
  }
  return level;
}

// Reads a comma-separated list of levels and target=level pairs. One bad part rejects the whole
// text, so a filter is never half applied. Empty parts are skipped: "info,,peer=debug," is valid,
// but a text with nothing except commas and spaces gives null.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) {
          return std::nullopt;
        }
        // A level without a target sets the default; if there are several, the last one counts.
        filter.default_level = *level;
      } else {
        auto target = trim(part.substr(0, eq));
        // Only the first '=' splits the part, so "a=b=info" fails because "b=info" is no level.
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) {
          return std::nullopt;
        }
        filter.targets.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  if (!any) {
    return std::nullopt;
  }
  return filter;
}

LogSettings log_settings(std::optional<std::string_view> qerno_log,
                         std::optional<std::string_view> no_color) {
  LogSettings s;
  if (qerno_log) {
    // A filter that does not parse is ignored and the default filter stays in place.
    if (auto f = parse_log_filter(*qerno_log)) {
      s.filter = std::move(*f);
    }
  }
  // Only a non-empty value turns colour off; a variable that is set but empty does not.
  s.color = !(no_color && !no_color->empty());
  return s;
}

LogSettings log_settings_from_env() {
  auto filter = env(kLogFilterVariable);
  auto no_color = env(kNoColorVariable);
  // The views point into the two local strings, which live until the call has returned.
  return log_settings(filter ? std::optional<std::string_view>(*filter) : std::nullopt,
                      no_color ? std::optional<std::string_view>(*no_color) : std::nullopt);
}

void init_logging(const LogSettings& settings, spdlog::sink_ptr sink) {
  auto& r = registry();
  if (!sink) {
    sink = Registry::make_stdout(settings.color);
  }
  // The sink gets its format before the loggers can reach it, so no line goes out in another
  // layout.
  Registry::format(*sink);
  std::lock_guard lock(r.mutex);
  r.filter = settings.filter;
  r.sink->set_sinks({sink});
  // A logger stores its own level, so a new filter has no effect on existing loggers until they
  // are set again.
  for (auto& [target, l] : r.loggers) {
    l->set_level(r.filter.level_for(target));
  }
}

void init_logging() {
  init_logging(log_settings_from_env());
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  // Held across both lookup and insertion, so two threads asking for the same new target get the
  // same logger, and init_logging() cannot change the filter in between.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) {
    return it->second;
  }
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  l->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), l);
  return l;
}

}  // namespace qerno::runtime
