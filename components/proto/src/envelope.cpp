#include "qerno/proto/envelope.h"

#include "bodies.h"

namespace qerno::proto {

namespace {

template <class Message>
std::expected<std::vector<std::uint8_t>, ProtoError> encode_enveloped(const Message& message) {
  std::vector<std::uint8_t> out{PROTOCOL_VERSION};
  compact::Writer writer(out);
  bodies::write(writer, message);
  if (const auto error = writer.error()) {
    return std::unexpected(ProtoError::malformed(*error));
  }
  if (out.size() > MAX_FRAME_LEN) {
    return std::unexpected(ProtoError::frame_too_large(out.size()));
  }
  return out;
}

}  // namespace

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
