// The envelope: one version byte followed by the compact encoding of exactly
// one message. Every message that travels in a frame is enveloped, except the
// raw key-exchange messages of the handshake.
//
// Stateless functions; safe to call from several threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qerno/proto/error.h"
#include "qerno/proto/limits.h"
#include "qerno/proto/peer_message.h"
#include "qerno/proto/relay_message.h"
#include "qerno/proto/signin_message.h"

namespace qerno::proto {

// Envelope bytes of a message: PROTOCOL_VERSION, then the body. Fails with
// FrameTooLarge when the whole envelope exceeds MAX_FRAME_LEN, and with
// Malformed(EncodeFailed) for a KeyInput char that is not a Unicode scalar
// value; nothing else fails.
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const PeerMessage& message);
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const ToRelay& message);
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const FromRelay& message);
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const SignInHello& message);
std::expected<std::vector<std::uint8_t>, ProtoError> encode_message(const SaltMessage& message);

// The same envelope appended to `out`, for a caller that keeps one buffer
// for many messages (the record layer seals it there in place). On failure
// `out` is as it was.
std::expected<void, ProtoError> append_message(const PeerMessage& message,
                                               std::vector<std::uint8_t>& out);

// The message types that travel enveloped.
template <class T>
concept EnvelopedMessage = std::same_as<T, PeerMessage> || std::same_as<T, ToRelay> ||
    std::same_as<T, FromRelay> || std::same_as<T, SignInHello> || std::same_as<T, SaltMessage>;

// Reads one enveloped message of type Message from a whole frame body.
// Empty input gives Empty; a first byte other than PROTOCOL_VERSION gives
// UnsupportedVersion; an undecodable body gives Malformed with its code, and
// any byte left after the message gives Malformed(UnexpectedEnd). Never reads
// past `bytes` and never allocates more than the input could fill.
// Use as decode_message<PeerMessage>(body).
template <EnvelopedMessage Message>
std::expected<Message, ProtoError> decode_message(std::span<const std::uint8_t> bytes);

extern template std::expected<PeerMessage, ProtoError> decode_message<PeerMessage>(
    std::span<const std::uint8_t>);
extern template std::expected<ToRelay, ProtoError> decode_message<ToRelay>(
    std::span<const std::uint8_t>);
extern template std::expected<FromRelay, ProtoError> decode_message<FromRelay>(
    std::span<const std::uint8_t>);
extern template std::expected<SignInHello, ProtoError> decode_message<SignInHello>(
    std::span<const std::uint8_t>);
extern template std::expected<SaltMessage, ProtoError> decode_message<SaltMessage>(
    std::span<const std::uint8_t>);

}  // namespace qerno::proto
