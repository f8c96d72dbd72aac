// Reading a command's arguments from the page's JSON object.
//
//   ArgReader args(call.command, call.args);
//   auto relay = args.text("relay");          // error: the shell's rejection text
//   if (!relay) return call.responder.reject(relay.error());
//
// Each key is looked up by its exact name; other keys are ignored. The
// types are strict: a text is a JSON string only, a flag true or false
// only, a 32-bit number a JSON integer from 0 to 4294967295 (no fraction,
// no exponent), an input event a UiInput object. The error texts name the
// key and the command. Reads nothing but the object it was given; a value
// type, safe to use from any one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qerno/desktop/ui_input.h"

namespace qerno::desktop {

class ArgReader {
 public:
  // `args` must outlive the reader.
  ArgReader(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key) const;
  std::expected<std::uint32_t, std::string> number32(std::string_view key) const;
  // None when the key is absent or null.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<UiInput, std::string> input_event(std::string_view key) const;

 private:
  // The value of `key`, or the missing-key text.
  std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view complaint) const;

  std::string command_;
  const nlohmann::json& args_;
};

// How a JSON value is named in a complaint: `string "abc"`, `integer -1`,
// `floating point 2.5`, `boolean true`, `null`, `map`, `sequence`.
std::string describe_json(const nlohmann::json& value);

// The UiInput in `value`, or the reader's complaint (without key or command).
std::expected<UiInput, std::string> read_ui_input(const nlohmann::json& value);

}  // namespace qerno::desktop
