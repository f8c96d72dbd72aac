// The encrypted record channel that a successful sign-in produces. Every
// message after the sign-in is one record: an enveloped PeerMessage sealed
// with ChaCha20-Poly1305 (IETF) under the key of its direction and sent as
// one frame. A large record is sealed and written, and read and opened, in
// pieces (kRecordPieceBytes), so that its two ends work on it at the same
// time; a message is handed on only once its whole record has been
// authenticated. The record number is the nonce and is never sent, so records
// must arrive complete, once and in order; anything else ends the channel.
//
// A SecureChannel is split into its two halves, which are handed to
// different owners: a ChannelWriter for the records this side sends and a
// ChannelReader for those it receives. Each half is used by one task at a
// time; the writer and the reader may be used by two tasks at once, on
// different threads. After the first error of a half it is not used again.
// Keys are wiped when their half dies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qerno/proto/limits.h"
#include "qerno/proto/peer_message.h"
#include "qerno/runtime/transport.h"
#include "qerno/session/secret_key.h"
#include "qerno/session/session_error.h"

namespace qerno::session {

inline constexpr std::size_t kRecordNonceBytes = 12;
inline constexpr std::size_t kRecordTagBytes = 16;
// Associated data of every record.
inline constexpr std::string_view kRecordAssociatedData = "qernoremote/v1";
// A record is sealed, sent, received and opened in pieces of this many
// bytes (the last may be shorter), so that one piece travels while the next
// is sealed or opened. Nothing of it shows on the wire.
inline constexpr std::size_t kRecordPieceBytes = 256 * 1024;
// Largest enveloped message that still fits one frame once sealed.
inline constexpr std::size_t kMaxRecordPlaintextBytes = proto::MAX_FRAME_LEN - kRecordTagBytes;
// A half whose counter has reached this value refuses to go on: records are
// numbered 0 to kRecordCounterLimit - 1, so no nonce is ever used twice.
inline constexpr std::uint64_t kRecordCounterLimit = std::numeric_limits<std::uint64_t>::max();

using RecordNonce = std::array<std::uint8_t, kRecordNonceBytes>;

// Four zero bytes, then the record number big-endian.
RecordNonce record_nonce(std::uint64_t number);

class ChannelWriter {
 public:
  // `key` is this side's sending key; `counter` the number of the next
  // record (0 for a fresh channel).
  ChannelWriter(std::shared_ptr<runtime::Transport> transport, SecretKey key,
                std::uint64_t counter = 0);
  ChannelWriter(ChannelWriter&&) noexcept = default;
  ChannelWriter& operator=(ChannelWriter&&) noexcept = default;
  // Wipes what a record left unsealed when its send was abandoned.
  ~ChannelWriter();

  // Seals `message` as the next record and writes it as one frame. An
  // encoding failure gives Proto and leaves the counter unchanged; a writer
  // at kRecordCounterLimit gives TooManyRecords and writes nothing; a write
  // failure (or a sealed record over the frame limit) gives Proto with the
  // counter already advanced. `message` must outlive the returned awaitable.
  boost::asio::awaitable<std::expected<void, SessionError>> send_record(
      const proto::PeerMessage& message);

  std::uint64_t counter() const { return counter_; }

 private:
  std::shared_ptr<runtime::Transport> transport_;
  SecretKey key_;
  std::uint64_t counter_;
  // Reused for every record so sending allocates only when a record is
  // larger than all before it. Between records it holds ciphertext only: a
  // record that fails before it is wholly sealed is wiped, and so is one
  // whose send is abandoned halfway, when the writer dies.
  std::vector<std::uint8_t> record_;

  void discard_plaintext();
};

class ChannelReader {
 public:
  // `key` is this side's receiving key; `counter` the number of the next
  // record expected.
  ChannelReader(std::shared_ptr<runtime::Transport> transport, SecretKey key,
                std::uint64_t counter = 0);
  ChannelReader(ChannelReader&&) noexcept = default;
  ChannelReader& operator=(ChannelReader&&) noexcept = default;

  // The next message; none when the stream ended cleanly between records
  // (or inside a length prefix). A broken stream, or one ending inside a
  // record, gives Proto; a record that does not open under this key and
  // number gives Decrypt; an undecodable message gives Proto.
  boost::asio::awaitable<std::expected<std::optional<proto::PeerMessage>, SessionError>>
  receive_record();

  std::uint64_t counter() const { return counter_; }

  // Refuses, from now on, every record whose sealed size is over
  // `max_sealed_bytes` (capped at the frame limit) as Proto FrameTooLarge,
  // before its body is read: for a side whose peer only ever sends small
  // records, so that a peer cannot make it hold large ones.
  void limit_record_size(std::size_t max_sealed_bytes) {
    max_sealed_ = max_sealed_bytes < proto::MAX_FRAME_LEN ? max_sealed_bytes : proto::MAX_FRAME_LEN;
  }

 private:
  std::shared_ptr<runtime::Transport> transport_;
  SecretKey key_;
  std::uint64_t counter_;
  std::size_t max_sealed_ = proto::MAX_FRAME_LEN;
  // Reused for every record: read into, opened in place, decoded from.
  std::vector<std::uint8_t> record_;

  // Zeros over the record read so far, which may hold bytes that were
  // decrypted but never authenticated.
  void wipe_record();
};

// Both halves of an established channel, each to be moved to its owner.
struct SecureChannel {
  ChannelWriter writer;
  ChannelReader reader;
};

}  // namespace qerno::session
