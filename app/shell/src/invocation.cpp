#include "qerno/shell/invocation.h"

#include "qerno/shell/app.h"
#include "qerno/shell/frame_channel.h"

#include <fmt/format.h>

#include <utility>

namespace qerno::shell {

Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) {
      answer({false, std::string(kDroppedAnswer)});
    }
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) {
    answer({false, std::string(kDroppedAnswer)});
  }
}

void Responder::resolve(nlohmann::json value) {
  answer({true, std::move(value)});
}

void Responder::reject(std::string message) {
  answer({false, std::move(message)});
}

void Responder::answer(Answer answer) {
  auto sink = std::exchange(sink_, nullptr);
  if (sink) {
    sink(std::move(answer));
  }
}

std::string not_found_message(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::expected<std::uint64_t, std::string> channel_id_of(const nlohmann::json& value) {
  constexpr std::uint64_t kLargestSafeInteger = (std::uint64_t{1} << 53) - 1;
  if (!value.is_object() || value.size() != 1 || !value.contains(kChannelKey)) {
    return std::unexpected("not a channel reference");
  }
  const auto& id = value.at(std::string(kChannelKey));
  if (!id.is_number_unsigned() || id.get<std::uint64_t>() > kLargestSafeInteger) {
    return std::unexpected("the channel id is not a whole number");
  }
  return id.get<std::uint64_t>();
}

std::expected<std::shared_ptr<FrameChannel>, std::string> read_frame_channel(const Invocation& call,
                                                                             std::string_view key) {
  if (!call.args.is_object() || !call.args.contains(key)) {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                    call.command, call.command, key));
  }
  auto id = channel_id_of(call.args.at(std::string(key)));
  if (!id) {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, id.error()));
  }
  if (call.app == nullptr) {
    return std::unexpected(std::string("the call has no application"));
  }
  return call.app->frame_channel(*id);
}

}  // namespace qerno::shell
