#include "qerno/proto/envelope.h"

#include <utility>

#include "bodies.h"

namespace qerno::proto {

namespace {

template <class Message>
std::expected<void, ProtoError> append_enveloped(const Message& message,
                                                 std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.push_back(PROTOCOL_VERSION);
  compact::Writer writer(out);
  bodies::write(writer, message);
  if (const auto error = writer.error()) {
    out.resize(start);
    return std::unexpected(ProtoError::malformed(*error));
  }
  if (const std::size_t length = out.size() - start; length > MAX_FRAME_LEN) {
    out.resize(start);
    return std::unexpected(ProtoError::frame_too_large(length));
  }
  return {};
}

template <class Message>
std::expected<std::vector<std::uint8_t>, ProtoError> encode_enveloped(const Message& message) {
  std::vector<std::uint8_t> out;
  if (auto appended = append_enveloped(message, out); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return out;
}

}  // namespace

std::expected<void, ProtoError> append_message(const PeerMessage& message,
                                               std::vector<std::uint8_t>& out) {
  return append_enveloped(message, out);
}

std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const PeerMessage& message) {
  return encode_enveloped(message);
}
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const ToRelay& message) {
  return encode_enveloped(message);
}
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const FromRelay& message) {
  return encode_enveloped(message);
}
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const SignInHello& message) {
  return encode_enveloped(message);
}
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const SaltMessage& message) {
  return encode_enveloped(message);
}

template <EnvelopedMessage Message>
std::expected<Message, ProtoError> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::unexpected(ProtoError::empty());
  }
  if (bytes.front() != PROTOCOL_VERSION) {
    return std::unexpected(ProtoError::unsupported_version(bytes.front()));
  }
  compact::Reader reader(bytes.subspan(1));
  Message message;
  bodies::read(reader, message);
  if (const auto error = reader.error()) {
    return std::unexpected(ProtoError::malformed(*error));
  }
  // Trailing bytes get the same code as a body cut short: either way the
  // frame did not hold exactly one message.
  if (reader.remaining() != 0) {
    return std::unexpected(ProtoError::malformed(BodyError::UnexpectedEnd));
  }
  return message;
}

template std::expected<PeerMessage, ProtoError> decode_message<PeerMessage>(
    std::span<const std::uint8_t>);
template std::expected<ToRelay, ProtoError> decode_message<ToRelay>(std::span<const std::uint8_t>);
template std::expected<FromRelay, ProtoError> decode_message<FromRelay>(
    std::span<const std::uint8_t>);
template std::expected<SignInHello, ProtoError> decode_message<SignInHello>(
    std::span<const std::uint8_t>);
template std::expected<SaltMessage, ProtoError> decode_message<SaltMessage>(
    std::span<const std::uint8_t>);

}  // namespace qerno::proto
