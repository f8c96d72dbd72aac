#include "qerno/session/channel.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/session/sodium.h"

namespace qerno::session {

namespace {

namespace asio = boost::asio;

static_assert(kRecordNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kRecordTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kKeyBytes == crypto_stream_chacha20_ietf_KEYBYTES);
static_assert(kRecordNonceBytes == crypto_stream_chacha20_ietf_NONCEBYTES);
static_assert(kRecordTagBytes == crypto_onetimeauth_poly1305_BYTES);

// The cipher's block: every piece but a record's last is a whole number of
// them, so that each piece starts at a block of its own.
constexpr std::size_t kChaChaBlockBytes = 64;
static_assert(kRecordPieceBytes % kChaChaBlockBytes == 0);

const unsigned char* associated_data() {
  return reinterpret_cast<const unsigned char*>(kRecordAssociatedData.data());
}

// ChaCha20-Poly1305 (IETF, RFC 8439) over one record a piece at a time,
// byte for byte what crypto_aead_chacha20poly1305_ietf_encrypt makes and
// _decrypt accepts: the key stream from block 1 on over the pieces in
// order, Poly1305 under the key of block 0 over the associated data, the
// ciphertext and their lengths. Working piece by piece lets a record travel
// while the rest of it is sealed, and be opened while the rest arrives.
class RecordCipher {
 public:
  RecordCipher(const SecretKey& key, const RecordNonce& nonce) : key_(key), nonce_(nonce) {
    std::array<std::uint8_t, crypto_onetimeauth_poly1305_KEYBYTES> mac_key{};
    crypto_stream_chacha20_ietf(mac_key.data(), mac_key.size(), nonce_.data(), key_.data());
    crypto_onetimeauth_poly1305_init(&mac_, mac_key.data());
    sodium_memzero(mac_key.data(), mac_key.size());
    crypto_onetimeauth_poly1305_update(&mac_, associated_data(), kRecordAssociatedData.size());
    pad(kRecordAssociatedData.size());
  }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
  ~RecordCipher() { sodium_memzero(&mac_, sizeof mac_); }

  // Encrypts the record's next piece in place.
  void seal(std::span<std::uint8_t> piece) {
    apply_stream(piece);
    crypto_onetimeauth_poly1305_update(&mac_, piece.data(), piece.size());
  }

  // Decrypts the record's next piece in place. What it gives is not to be
  // used before the tag has been checked.
  void open(std::span<std::uint8_t> piece) {
    crypto_onetimeauth_poly1305_update(&mac_, piece.data(), piece.size());
    apply_stream(piece);
  }

  // The tag of the record, once every piece has been sealed or opened.
  std::array<std::uint8_t, kRecordTagBytes> tag() {
    pad(done_);
    std::array<std::uint8_t, 16> lengths{};
    store_le64(lengths.data(), kRecordAssociatedData.size());
    store_le64(lengths.data() + 8, done_);
    crypto_onetimeauth_poly1305_update(&mac_, lengths.data(), lengths.size());
    std::array<std::uint8_t, kRecordTagBytes> out{};
    crypto_onetimeauth_poly1305_final(&mac_, out.data());
    return out;
  }

 private:
  void apply_stream(std::span<std::uint8_t> piece) {
    // Block 0 gave the Poly1305 key; the record's bytes start at block 1.
    const auto block = static_cast<std::uint32_t>(1 + done_ / kChaChaBlockBytes);
    crypto_stream_chacha20_ietf_xor_ic(piece.data(), piece.data(), piece.size(), nonce_.data(),
                                       block, key_.data());
    done_ += piece.size();
  }

  void pad(std::size_t length) {
    static constexpr std::array<std::uint8_t, 16> kZeros{};
    if (const std::size_t rest = length % 16; rest != 0) {
      crypto_onetimeauth_poly1305_update(&mac_, kZeros.data(), 16 - rest);
    }
  }

  static void store_le64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  const SecretKey& key_;
  const RecordNonce& nonce_;
  crypto_onetimeauth_poly1305_state mac_{};
  std::uint64_t done_ = 0;  // bytes of the record sealed or opened
};

// Lets one call of a read or a write move all that is left of a piece, where
// Asio's own transfer_all stops each call at 64 KiB: a piece then costs one
// system call and one completion, not four.
struct WholePiece {
  std::size_t operator()(const boost::system::error_code& error, std::size_t) const {
    return error ? 0 : kRecordPieceBytes + proto::kFramePrefixBytes + kRecordTagBytes;
  }
};

SessionError stream_error(const boost::system::error_code& error) {
  if (!error || error == asio::error::eof) {
    return SessionError::proto(
        proto::ProtoError::io(make_error_code(proto::StreamError::EarlyEof)));
  }
  return SessionError::proto(proto::ProtoError::io(error));
}

}  // namespace

RecordNonce record_nonce(std::uint64_t number) {
  RecordNonce nonce{};
  for (std::size_t i = 0; i < sizeof number; ++i) {
    nonce[kRecordNonceBytes - 1 - i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return nonce;
}

ChannelWriter::ChannelWriter(std::shared_ptr<runtime::Transport> transport, SecretKey key,
                             std::uint64_t counter)
    : transport_(std::move(transport)), key_(std::move(key)), counter_(counter) {
  ensure_sodium();
}

boost::asio::awaitable<std::expected<void, SessionError>> ChannelWriter::send_record(
    const proto::PeerMessage& message) {
  // The record is built in one buffer kept from record to record: the
  // envelope is encoded into it, then sealed there in place a piece at a
  // time, each piece written as soon as it is sealed, so that the peer reads
  // and opens the record while the rest of it is sealed. The message's
  // bytes are copied only by the encoding and the cipher.
  record_.clear();
  if (auto encoded = proto::append_message(message, record_); !encoded) {
    discard_plaintext();
    co_return std::unexpected(SessionError::proto(std::move(encoded.error())));
  }
  if (counter_ == kRecordCounterLimit) {
    discard_plaintext();
    co_return std::unexpected(SessionError::too_many_records());
  }
  const RecordNonce nonce = record_nonce(counter_);
  ++counter_;

  const std::size_t plain_size = record_.size();
  const std::size_t sealed_size = plain_size + kRecordTagBytes;
  if (sealed_size > proto::MAX_FRAME_LEN) {
    discard_plaintext();
    co_return std::unexpected(SessionError::proto(proto::ProtoError::frame_too_large(sealed_size)));
  }
  record_.resize(sealed_size);
  const auto prefix = proto::detail::frame_prefix(static_cast<std::uint32_t>(sealed_size));
  RecordCipher cipher(key_, nonce);
  std::size_t done = 0;
  do {
    const std::size_t piece = std::min(kRecordPieceBytes, plain_size - done);
    cipher.seal(std::span<std::uint8_t>(record_.data() + done, piece));
    const bool last = done + piece == plain_size;
    if (last) {
      const auto tag = cipher.tag();
      std::copy(tag.begin(), tag.end(), record_.begin() + static_cast<std::ptrdiff_t>(plain_size));
    }
    // The first piece goes with the length prefix, the last with the tag,
    // so that a small record leaves in one write.
    const std::array<asio::const_buffer, 2> pieces{
        done == 0 ? asio::buffer(prefix) : asio::const_buffer(),
        asio::buffer(record_.data() + done, piece + (last ? kRecordTagBytes : 0))};
    auto [error, written] = co_await asio::async_write(*transport_, pieces, WholePiece{},
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) {
      discard_plaintext();  // the pieces not yet sealed
      co_return std::unexpected(SessionError::proto(proto::ProtoError::io(error)));
    }
    done += piece;
  } while (done < plain_size);
  co_return std::expected<void, SessionError>{};
}

ChannelWriter::~ChannelWriter() {
  // Over everything the buffer has held; sodium_memzero, since plain stores
  // right before the memory is freed may be left out by the compiler.
  record_.resize(record_.capacity());
  if (!record_.empty()) {
    sodium_memzero(record_.data(), record_.size());
  }
}

void ChannelWriter::discard_plaintext() {
  // Zeros over everything the buffer has held, not only its current size.
  record_.assign(record_.capacity(), 0);
  record_.clear();
}

ChannelReader::ChannelReader(std::shared_ptr<runtime::Transport> transport, SecretKey key,
                             std::uint64_t counter)
    : transport_(std::move(transport)), key_(std::move(key)), counter_(counter) {
  ensure_sodium();
}

boost::asio::awaitable<std::expected<std::optional<proto::PeerMessage>, SessionError>>
ChannelReader::receive_record() {
  std::array<std::uint8_t, proto::kFramePrefixBytes> prefix{};
  auto [prefix_error, prefix_read] = co_await asio::async_read(*transport_, asio::buffer(prefix),
                                                               asio::as_tuple(asio::use_awaitable));
  if (prefix_read < prefix.size()) {
    if (!prefix_error || prefix_error == asio::error::eof) {
      co_return std::nullopt;  // the stream ended between records
    }
    co_return std::unexpected(SessionError::proto(proto::ProtoError::io(prefix_error)));
  }
  const std::uint32_t length = proto::detail::frame_length(prefix);
  if (length > max_sealed_) {
    co_return std::unexpected(
        SessionError::proto(proto::ProtoError::frame_too_large(length, max_sealed_)));
  }
  // Read into the buffer kept from record to record and opened there a
  // piece at a time, as the pieces arrive. The tag is checked before any of
  // it is used; a record that fails the check is wiped.
  record_.resize(length);
  if (length < kRecordTagBytes) {
    auto [error, read] = co_await asio::async_read(*transport_, asio::buffer(record_),
                                                   asio::as_tuple(asio::use_awaitable));
    if (read < record_.size()) {
      co_return std::unexpected(stream_error(error));
    }
    co_return std::unexpected(SessionError::decrypt());
  }
  const std::size_t plain_size = length - kRecordTagBytes;
  const RecordNonce nonce = record_nonce(counter_);
  RecordCipher cipher(key_, nonce);
  std::size_t done = 0;
  while (done < length) {
    // The tag is read with the last piece.
    const std::size_t piece = std::min(kRecordPieceBytes, plain_size - done);
    const std::size_t wanted = piece + (done + piece == plain_size ? kRecordTagBytes : 0);
    auto [error, read] =
        co_await asio::async_read(*transport_, asio::buffer(record_.data() + done, wanted),
                                  WholePiece{}, asio::as_tuple(asio::use_awaitable));
    if (read < wanted) {
      wipe_record();
      co_return std::unexpected(stream_error(error));
    }
    cipher.open(std::span<std::uint8_t>(record_.data() + done, piece));
    done += wanted;
  }
  const auto tag = cipher.tag();
  if (crypto_verify_16(tag.data(), record_.data() + plain_size) != 0) {
    wipe_record();
    co_return std::unexpected(SessionError::decrypt());
  }
  if (counter_ == kRecordCounterLimit) {
    co_return std::unexpected(SessionError::too_many_records());
  }
  ++counter_;
  auto message = proto::decode_message<proto::PeerMessage>(
      std::span<const std::uint8_t>(record_.data(), plain_size));
  if (!message) {
    co_return std::unexpected(SessionError::proto(std::move(message.error())));
  }
  co_return std::move(*message);
}

void ChannelReader::wipe_record() {
  sodium_memzero(record_.data(), record_.size());
}

}  // namespace qerno::session
