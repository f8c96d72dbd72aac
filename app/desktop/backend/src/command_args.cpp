/*
 * Reads a command's JSON arguments into typed values, or into an error text that says what was
 * found and what was expected. Each ArgReader getter looks its key up, checks the JSON type before
 * converting, and wraps a complaint with the key and command name. Input events go through
 * read_ui_input, whose bare complaint input_event wraps the same way. Bad input comes back as an
 * unexpected string, so conversions run only on values whose type has been tested.
 */
#include "qerno/desktop/command_args.h"

#include <fmt/format.h>

#include <limits>

namespace qerno::desktop {
namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

// The key must be present, since at() throws on a missing one; read_ui_input calls require first.
// Integers pass as well, so 1 reads as 1.0.
std::expected<double, std::string> read_number(const nlohmann::json& object, std::string_view key) {
  const auto& value = object.at(std::string(key));
  if (!value.is_number()) {
    return std::unexpected(invalid_type(value, "f64"));
  }
  return value.get<double>();
}

std::expected<bool, std::string> read_bool(const nlohmann::json& object, std::string_view key) {
  const auto& value = object.at(std::string(key));
  if (!value.is_boolean()) {
    return std::unexpected(invalid_type(value, "a boolean"));
  }
  return value.get<bool>();
}

// A JSON integer that is not negative, whichever way the reader stored it.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // Tested first because is_number_integer() is true for unsigned values too: read as int64, a
  // number of 2^63 or more would come out negative and be turned down.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

}  // namespace

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // Dumping quotes and escapes the text. The replace handler matters because the default one
      // throws on malformed UTF-8, which would turn an error report into an exception.
      return fmt::format("string {}",
                         value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

// Picks the variant by the "type" word, then checks that both of its fields exist before reading
// either. Keys beyond those are ignored.
std::expected<UiInput, std::string> read_ui_input(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, "internally tagged enum UiInput"));
  }
  auto type = value.find("type");
  if (type == value.end()) {
    return std::unexpected(std::string("missing field `type`"));
  }
  if (!type->is_string()) {
    return std::unexpected(invalid_type(*type, "variant identifier"));
  }
  const auto& word = type->get_ref<const std::string&>();
  // Reports the first absent key in argument order, ahead of type errors: a move with a text "x"
  // and no "y" gives "missing field `y`".
  auto require = [&](std::string_view a, std::string_view b) -> std::expected<void, std::string> {
    for (auto key : {a, b}) {
      if (!value.contains(key)) {
        return std::unexpected(missing_field(key));
      }
    }
    return {};
  };
  if (word == "move") {
    if (auto ok = require("x", "y"); !ok)
      return std::unexpected(ok.error());
    auto x = read_number(value, "x");
    if (!x)
      return std::unexpected(x.error());
    auto y = read_number(value, "y");
    if (!y)
      return std::unexpected(y.error());
    return UiMove{*x, *y};
  }
  if (word == "button") {
    if (auto ok = require("button", "down"); !ok)
      return std::unexpected(ok.error());
    const auto& button = value.at("button");
    auto number = whole_number(button);
    // The range check must come before the narrowing cast below, which would turn 256 into 0, a
    // valid button.
    if (!number || *number > std::numeric_limits<std::uint8_t>::max()) {
      // Integers out of range are a bad value, anything else a bad type: 300 gives "invalid value:
      // integer `300`, expected u8", while 1.5 gives "invalid type: floating point `1.5`, expected
      // u8".
      if (button.is_number_integer()) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected u8", describe_json(button)));
      }
      return std::unexpected(invalid_type(button, "u8"));
    }
    auto down = read_bool(value, "down");
    if (!down)
      return std::unexpected(down.error());
    return UiButton{static_cast<std::uint8_t>(*number), *down};
  }
  if (word == "wheel") {
    if (auto ok = require("dx", "dy"); !ok)
      return std::unexpected(ok.error());
    auto dx = read_number(value, "dx");
    if (!dx)
      return std::unexpected(dx.error());
    auto dy = read_number(value, "dy");
    if (!dy)
      return std::unexpected(dy.error());
    return UiWheel{*dx, *dy};
  }
  if (word == "key") {
    if (auto ok = require("key", "down"); !ok)
      return std::unexpected(ok.error());
    const auto& key = value.at("key");
    if (!key.is_string()) {
      return std::unexpected(invalid_type(key, "a string"));
    }
    auto down = read_bool(value, "down");
    if (!down)
      return std::unexpected(down.error());
    return UiKey{key.get<std::string>(), *down};
  }
  return std::unexpected(
      fmt::format("unknown variant {}, expected one of `move`, `button`, `wheel`, `key`",
                  describe_json(*type)));
}

// The pointer refers into args_, so it must not outlive it. Arguments that are not an object give
// the same error as an absent key. A null value counts as found and is left to the caller's type
// check.
std::expected<const nlohmann::json*, std::string> ArgReader::find(std::string_view key) const {
  if (args_.is_object()) {
    auto found = args_.find(key);
    if (found != args_.end()) {
      return &*found;
    }
  }
  return std::unexpected(
      fmt::format("invalid args `{}` for command `{}`: command {} missing "
                  "required key {}",
                  key, command_, command_, key));
}

std::string ArgReader::invalid(std::string_view key, std::string_view complaint) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, complaint);
}

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  auto value = find(key);
  if (!value)
    return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid(key, invalid_type(**value, "a string")));
  }
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> ArgReader::flag(std::string_view key) const {
  auto value = find(key);
  if (!value)
    return std::unexpected(value.error());
  if (!(*value)->is_boolean()) {
    return std::unexpected(invalid(key, invalid_type(**value, "a boolean")));
  }
  return (*value)->get<bool>();
}

// Takes 0 to 4294967295. 4294967296 and -1 are reported as invalid values; 2.0 is stored as
// floating point, so it is an invalid type although it is whole.
std::expected<std::uint32_t, std::string> ArgReader::number32(std::string_view key) const {
  auto value = find(key);
  if (!value)
    return std::unexpected(value.error());
  const auto& json = **value;
  auto number = whole_number(json);
  if (number && *number <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*number);
  }
  if (json.is_number_integer()) {  // negative, or above the 32-bit range
    return std::unexpected(
        invalid(key, fmt::format("invalid value: {}, expected u32", describe_json(json))));
  }
  return std::unexpected(invalid(key, invalid_type(json, "u32")));
}

// An absent key, a null and arguments that are not an object all give none without an error. An
// empty string is still a value, and any other type is refused.
std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(
    std::string_view key) const {
  if (!args_.is_object()) {
    return std::nullopt;
  }
  auto found = args_.find(key);
  if (found == args_.end() || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    return std::unexpected(invalid(key, invalid_type(*found, "a string")));
  }
  return found->get<std::string>();
}

std::expected<UiInput, std::string> ArgReader::input_event(std::string_view key) const {
  auto value = find(key);
  if (!value)
    return std::unexpected(value.error());
  // The complaint carries no key or command of its own, so invalid() adds them here, as for the
  // other getters.
  auto input = read_ui_input(**value);
  if (!input) {
    return std::unexpected(invalid(key, input.error()));
  }
  return std::move(*input);
}

}  // namespace qerno::desktop
