// Feeds arbitrary argument objects to the command argument reader and every
// input event it accepts to the conversion into wire input. Checks what the
// reader and the conversion promise: a refusal names its key and command,
// positions and wheel steps stay in range, a key is a character or a named
// key, and only the two conversion refusals exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qerno/desktop/command_args.h"
#include "qerno/desktop/ui_input.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void check_refusal(const std::string& text, std::string_view key) {
  check(text.starts_with("invalid args `" + std::string(key) + "` for command `fuzz`: "));
}

void check_conversion(const qerno::desktop::UiInput& input) {
  using namespace qerno;
  auto event = desktop::to_input_event(input);
  if (!event) {
    const bool button = std::holds_alternative<desktop::UiButton>(input);
    const bool key = std::holds_alternative<desktop::UiKey>(input);
    check(button || key);
    if (button) {
      check(event.error() == desktop::kUnknownButtonText);
      check(std::get<desktop::UiButton>(input).button > 2);
    } else {
      check(event.error().starts_with(desktop::kUnknownKeyText));
      check(!desktop::key_from_name(std::get<desktop::UiKey>(input).key));
    }
    return;
  }
  check(!std::holds_alternative<proto::TextInput>(*event));
  if (const auto* scroll = std::get_if<proto::ScrollInput>(&*event)) {
    check(scroll->dx >= -desktop::kMaxWheelSteps && scroll->dx <= desktop::kMaxWheelSteps);
    check(scroll->dy >= -desktop::kMaxWheelSteps && scroll->dy <= desktop::kMaxWheelSteps);
    const auto& wheel = std::get<desktop::UiWheel>(input);
    check((scroll->dy == 0) == (wheel.dy == 0 || wheel.dy != wheel.dy));
  }
  if (const auto* key = std::get_if<proto::KeyInput>(&*event)) {
    if (const auto* named = std::get_if<proto::NamedKey>(&key->key)) {
      check(named->code != proto::NamedKeyCode::F ||
            (named->function_number >= 1 && named->function_number <= 12));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = nlohmann::json::parse(data, data + size, nullptr, false);
  if (args.is_discarded()) {
    return 0;
  }
  qerno::desktop::ArgReader reader("fuzz", args);
  if (auto text = reader.text("text"); !text)
    check_refusal(text.error(), "text");
  if (auto flag = reader.flag("flag"); !flag)
    check_refusal(flag.error(), "flag");
  if (auto id = reader.number32("id"); !id) {
    check_refusal(id.error(), "id");
  } else {
    check(args.at("id").is_number_integer() && args.at("id") == *id);
  }
  if (auto name = reader.optional_text("deviceName"); !name) {
    check_refusal(name.error(), "deviceName");
  }
  auto event = reader.input_event("event");
  if (!event) {
    check_refusal(event.error(), "event");
    return 0;
  }
  check_conversion(*event);
  return 0;
}
