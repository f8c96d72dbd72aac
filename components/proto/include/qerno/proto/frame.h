// Frames: a 4-byte big-endian body length followed by that many bytes, on any
// ordered, reliable Asio byte stream (a TCP socket, a local socket, or a
// wrapper with async_read_some / async_write_some).
//
// The functions hold no state. Only one read_frame and one write_frame may be
// in progress on a stream at a time; one of each may run at the same time on
// the two directions of a connection.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/error.h"
#include "qerno/proto/limits.h"

namespace qerno::proto {

inline constexpr std::size_t kFramePrefixBytes = 4;

// A frame body, or none when the stream ended cleanly before a new frame.
using ReadFrameResult = std::expected<std::optional<std::vector<std::uint8_t>>, ProtoError>;

namespace detail {
inline std::array<std::uint8_t, kFramePrefixBytes> frame_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}
inline std::uint32_t frame_length(const std::array<std::uint8_t, kFramePrefixBytes>& prefix) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}
}  // namespace detail

// The frame of `body`: its length prefix followed by the body, for callers
// that queue whole frames. FrameTooLarge for a body over MAX_FRAME_LEN.
std::expected<std::vector<std::uint8_t>, ProtoError> encode_frame(
    std::span<const std::uint8_t> body);

// Reads one frame. The stream ending before the length prefix is complete
// (after 0 to 3 of its bytes) is the normal end of a conversation and gives
// none. A length over `max_length` (at most MAX_FRAME_LEN; a server takes
// less from strangers) gives FrameTooLarge before anything more is read or
// allocated; the stream is then out of step and must be dropped.
// The stream ending inside the body gives Io(StreamError::EarlyEof), shown as
// "connection: early eof"; any other stream error gives Io with that error.
template <class AsyncReadStream>
boost::asio::awaitable<ReadFrameResult> read_frame(AsyncReadStream& stream,
                                                   std::size_t max_length = MAX_FRAME_LEN);

// The same into a buffer the caller keeps, so a reader of many frames
// allocates only when a frame is larger than all before it: true with the
// body in `body`, false for the clean end. `body` must outlive the returned
// awaitable; after a failure its contents are unspecified.
template <class AsyncReadStream>
boost::asio::awaitable<std::expected<bool, ProtoError>> read_frame_into(
    AsyncReadStream& stream, std::vector<std::uint8_t>& body,
    std::size_t max_length = MAX_FRAME_LEN) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, kFramePrefixBytes> prefix{};
  auto [prefix_error, prefix_read] =
      co_await asio::async_read(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (prefix_read < prefix.size()) {
    if (!prefix_error || prefix_error == asio::error::eof) {
      co_return false;
    }
    co_return std::unexpected(ProtoError::io(prefix_error));
  }

  const std::uint32_t length = detail::frame_length(prefix);
  const std::size_t limit = std::min<std::size_t>(max_length, MAX_FRAME_LEN);
  if (length > limit) {
    co_return std::unexpected(ProtoError::frame_too_large(length, limit));
  }
  body.resize(length);
  if (length == 0) {
    co_return true;
  }
  auto [body_error, body_read] =
      co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_read < body.size()) {
    if (!body_error || body_error == asio::error::eof) {
      co_return std::unexpected(ProtoError::io(make_error_code(StreamError::EarlyEof)));
    }
    co_return std::unexpected(ProtoError::io(body_error));
  }
  co_return true;
}

template <class AsyncReadStream>
boost::asio::awaitable<ReadFrameResult> read_frame(AsyncReadStream& stream,
                                                   std::size_t max_length) {
  std::vector<std::uint8_t> body;
  auto read = co_await read_frame_into(stream, body, max_length);
  if (!read) {
    co_return std::unexpected(std::move(read.error()));
  }
  if (!*read) {
    co_return std::nullopt;
  }
  co_return std::move(body);
}

// Writes one frame: the length prefix and the body, completing once the
// stream has accepted every byte. A body over MAX_FRAME_LEN gives
// FrameTooLarge and writes nothing. A stream error gives Io; the frame may
// then be half written and the connection must be dropped. `body` must stay
// valid until the returned awaitable completes.
template <class AsyncWriteStream>
boost::asio::awaitable<std::expected<void, ProtoError>> write_frame(
    AsyncWriteStream& stream, std::span<const std::uint8_t> body) {
  namespace asio = boost::asio;
  if (body.size() > MAX_FRAME_LEN) {
    co_return std::unexpected(ProtoError::frame_too_large(body.size()));
  }
  const auto prefix = detail::frame_prefix(static_cast<std::uint32_t>(body.size()));
  // One gather write: the prefix and the body leave in as few calls as the
  // stream allows, and a small frame is not split into two segments.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix),
                                                  asio::buffer(body.data(), body.size())};
  auto [error, written] =
      co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(ProtoError::io(error));
  }
  if (written < prefix.size() + body.size()) {
    co_return std::unexpected(ProtoError::io(make_error_code(StreamError::WriteZero)));
  }
  co_return std::expected<void, ProtoError>{};
}

}  // namespace qerno::proto
