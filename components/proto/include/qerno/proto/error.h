// Errors of the wire layer: BodyError for the compact body encoding and
// ProtoError for frames and the envelope around a body. Both are plain values
// with one fixed English text each; an outer error shows the inner one's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qerno/proto/limits.h"
#include "qerno/runtime/error.h"

namespace qerno::proto {

// The code an encoder or decoder of a message body reports. Codes are numbered
// and their numbers never change; only a few arise in practice (see the notes).
class BodyError {
 public:
  enum Code : std::uint8_t {
    NeverSupported = 0,
    NotYetSupported = 1,
    BufferFull = 2,
    UnknownLength = 3,
    UnexpectedEnd = 4,  // input ends inside a value, or bytes follow the message
    BadVarint = 5,      // varint too long for its width
    BadBool = 6,
    BadChar = 7,
    BadUtf8 = 8,
    BadOption = 9,
    BadEnum = 10,
    BadEncoding = 11,
    BadChecksum = 12,
    EncodeFailed = 13,
    InvalidValue = 14,  // enum variant index the type does not have
    TextCollectFailed = 15,
  };
  static constexpr std::uint8_t kCodeCount = 16;

  constexpr BodyError(Code code) : code_(code) {}  // NOLINT: implicit by design

  constexpr Code code() const { return code_; }
  std::string_view text() const;
  std::string message() const { return std::string(text()); }

  friend constexpr bool operator==(BodyError, BodyError) = default;

 private:
  Code code_;
};

// The kinds of ProtoError; the variant order is fixed.
struct ProtoErrorKinds {
  struct FrameTooLarge {
    std::uint64_t length = 0;             // the offending length
    std::uint64_t limit = MAX_FRAME_LEN;  // the limit it broke
    bool operator==(const FrameTooLarge&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct UnsupportedVersion {
    std::uint8_t version = 0;  // the version byte received
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct Malformed {
    BodyError error = BodyError::UnexpectedEnd;
    bool operator==(const Malformed&) const = default;
  };
  struct Io {
    std::error_code error;  // the stream's error; see stream_error below
    bool operator==(const Io&) const = default;
  };
};

// The error of framing and the envelope.
class ProtoError
    : public ProtoErrorKinds,
      public runtime::ErrorVariant<ProtoErrorKinds::FrameTooLarge, ProtoErrorKinds::Empty,
                                   ProtoErrorKinds::UnsupportedVersion, ProtoErrorKinds::Malformed,
                                   ProtoErrorKinds::Io> {
 public:
  using ErrorVariant::ErrorVariant;

  static ProtoError frame_too_large(std::uint64_t length, std::uint64_t limit = MAX_FRAME_LEN) {
    return FrameTooLarge{length, limit};
  }
  static ProtoError empty() { return Empty{}; }
  static ProtoError unsupported_version(std::uint8_t version) {
    return UnsupportedVersion{version};
  }
  static ProtoError malformed(BodyError error) { return Malformed{error}; }
  static ProtoError io(std::error_code error) { return Io{error}; }

  // "frame of N bytes is over the 16777216 byte limit", "empty message",
  // "protocol version V is not supported (this build speaks 1)",
  // "malformed message: <body error text>", "connection: <I/O error text>".
  std::string message() const;
};

// Stream conditions that the frame operations report inside ProtoError::Io
// when the stream itself gave no error code for them.
enum class StreamError {
  EarlyEof = 1,   // the stream ended inside a frame: "early eof"
  WriteZero = 2,  // the stream accepted zero bytes of a write
};
const std::error_category& stream_error_category();
std::error_code make_error_code(StreamError error);

}  // namespace qerno::proto

template <>
struct std::is_error_code_enum<qerno::proto::StreamError> : std::true_type {};
