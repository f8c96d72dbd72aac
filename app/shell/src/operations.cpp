#include "qerno/shell/operations.h"

#include "qerno/shell/permissions.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

namespace qerno::shell {
namespace {

Answer ok(nlohmann::json value) {
  return {true, std::move(value)};
}
Answer fail(std::string text) {
  return {false, std::move(text)};
}

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) {
    return std::nullopt;
  }
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

Answer path_operation(std::string_view name, const nlohmann::json& args,
                      const std::optional<std::filesystem::path>& data_dir) {
  namespace fs = std::filesystem;
  if (name == "resolve_directory") {
    auto directory = text_arg(args, "directory");
    if (directory == "AppData" || directory == "AppLocalData") {
      if (!data_dir) {
        return fail("the application data folder is unknown");
      }
      return ok(data_dir->string());
    }
    return fail("unknown directory");
  }
  if (name == "join") {
    if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()) {
      return fail("join needs the paths to join");
    }
    fs::path joined;
    for (const auto& part : args["paths"]) {
      if (!part.is_string()) {
        return fail("join needs text paths");
      }
      joined /= part.get<std::string>();
    }
    return ok(joined.lexically_normal().string());
  }
  auto path = text_arg(args, "path");
  if (!path) {
    return fail(fmt::format("{} needs a path", name));
  }
  fs::path p(*path);
  if (name == "normalize" || name == "resolve") {
    return ok(p.lexically_normal().string());
  }
  if (name == "dirname") {
    return ok(p.parent_path().string());
  }
  if (name == "basename") {
    return ok(p.filename().string());
  }
  if (name == "extname") {
    auto extension = p.extension().string();
    return ok(extension.empty() ? extension : extension.substr(1));
  }
  if (name == "is_absolute") {
    return ok(p.is_absolute());
  }
  return fail(unsupported_message(fmt::format("shell:path|{}", name)));
}

}  // namespace

std::string unsupported_message(std::string_view operation) {
  return fmt::format("{} is not supported by this shell", operation);
}

std::optional<Answer> run_windowless_operation(
    std::string_view operation, const nlohmann::json& args, const ShellConfig& config,
    const std::optional<std::filesystem::path>& data_dir) {
  auto rest = operation.substr(kOperationPrefix.size());
  auto marker = rest.find(kGroupMarker);
  auto group = rest.substr(0, marker);
  auto name = rest.substr(marker + 1);
  if (group == "window") {
    return std::nullopt;
  }
  if (group == "app") {
    if (name == "name") {
      return ok(config.display_name);
    }
    if (name == "version") {
      return ok(config.version);
    }
    if (name == "identifier") {
      return ok(config.app_identifier);
    }
    if (name == "shell_version") {
      return ok(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                            webkit_get_minor_version(), webkit_get_micro_version()));
    }
    if (name == "supports_multiple_windows") {
      return ok(false);
    }
  }
  if (group == "event" && (name == "listen" || name == "unlisten")) {
    // Listeners live in the page's script interface; the call only passes
    // the permission check.
    return ok(nullptr);
  }
  if (group == "path") {
    return path_operation(name, args, data_dir);
  }
  return fail(unsupported_message(operation));
}

}  // namespace qerno::shell
