#include "qerno/proto/error.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "qerno/proto/limits.h"

namespace qerno::proto {

namespace {

// Indexed by BodyError code.
constexpr std::array<std::string_view, BodyError::kCodeCount> kBodyErrorTexts{
    "This is a feature that will never be supported",
    "This is a feature that is not supported yet",
    "The serialize buffer is full",
    "The length of a sequence must be known",
    "Hit the end of buffer, expected more data",
    "Found a varint that did not terminate within its width",
    "Found a bool that wasn't 0 or 1",
    "Found an invalid unicode char",
    "Tried to parse invalid utf-8",
    "Found an Option discriminant that wasn't 0 or 1",
    "Found an enum index that does not fit in 32 bits",
    "The original data was not well encoded",
    "Bad CRC while deserializing",
    "Encoding the message failed",
    "Decoding the message failed: a value is not one the type allows",
    "Collecting a text while encoding failed",
};

class StreamErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qerno.proto.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::EarlyEof:
        return "early eof";
      case StreamError::WriteZero:
        return "failed to write whole buffer";
    }
    return "unknown stream error";
  }
};

}  // namespace

std::string_view BodyError::text() const {
  return code_ < kCodeCount ? kBodyErrorTexts[code_] : std::string_view("unknown body error");
}

std::string ProtoError::message() const {
  struct Visitor {
    std::string operator()(const FrameTooLarge& e) const {
      return fmt::format("frame of {} bytes is over the {} byte limit", e.length, e.limit);
    }
    std::string operator()(const Empty&) const { return "empty message"; }
    std::string operator()(const UnsupportedVersion& e) const {
      return fmt::format("protocol version {} is not supported (this build speaks {})",
                         unsigned{e.version}, unsigned{PROTOCOL_VERSION});
    }
    std::string operator()(const Malformed& e) const {
      return fmt::format("malformed message: {}", e.error.text());
    }
    std::string operator()(const Io& e) const {
      return fmt::format("connection: {}", e.error.message());
    }
  };
  return std::visit(Visitor{}, variant());
}

const std::error_category& stream_error_category() {
  static const StreamErrorCategory category;
  return category;
}

std::error_code make_error_code(StreamError error) {
  return {static_cast<int>(error), stream_error_category()};
}

}  // namespace qerno::proto
