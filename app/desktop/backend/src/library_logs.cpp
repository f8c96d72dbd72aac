/*
 * Sends GLib's structured log records to the program's own loggers: the installed writer reads
 * domain and message from a record's fields and turns its flags into a spdlog level.
 */
#include "qerno/desktop/library_logs.h"

#include <glib.h>

#include <mutex>
#include <string_view>

#include "qerno/runtime/log.h"

namespace qerno::desktop {
namespace {

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    return spdlog::level::err;
  }
  if ((flags & G_LOG_LEVEL_WARNING) != 0) {
    return spdlog::level::warn;
  }
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    return spdlog::level::info;
  }
  return spdlog::level::debug;
}

// GLib marks a null-terminated string with a negative length; otherwise the length counts the
// bytes.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) {
    return {};
  }
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      if (auto text = field_text(fields[i]); !text.empty()) {
        domain = text;
      }
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    }
  }
  // The message is an argument, not the format, so braces inside it print as they are.
  runtime::logger(domain)->log(level_of(flags), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_logs() {
  static std::once_flag once;
  // GLib lets a process set its writer function only once, so later calls must not reach it.
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace qerno::desktop
