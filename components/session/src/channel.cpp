#include "qerno/session/channel.h"

#include <sodium.h>

#include <span>
#include <utility>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/session/sodium.h"

namespace qerno::session {

namespace {

static_assert(kRecordNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kRecordTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

const unsigned char* associated_data() {
  return reinterpret_cast<const unsigned char*>(kRecordAssociatedData.data());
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
  // envelope is encoded into it, sealed there in place with the tag after
  // it, and written from it, so the message's bytes are copied only by the
  // encoding and the cipher.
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
  record_.resize(plain_size + kRecordTagBytes);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(record_.data(), &written, record_.data(), plain_size,
                                            associated_data(), kRecordAssociatedData.size(),
                                            nullptr, nonce.data(), key_.data());
  // write_frame refuses a body over the frame limit before writing anything.
  auto sent = co_await proto::write_frame(*transport_,
                                          std::span<const std::uint8_t>(record_.data(), written));
  if (!sent) {
    co_return std::unexpected(SessionError::proto(std::move(sent.error())));
  }
  co_return std::expected<void, SessionError>{};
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
  // Read into the buffer kept from record to record and opened there.
  auto frame = co_await proto::read_frame_into(*transport_, record_, max_sealed_);
  if (!frame) {
    co_return std::unexpected(SessionError::proto(std::move(frame.error())));
  }
  if (!*frame) {
    co_return std::nullopt;
  }
  std::vector<std::uint8_t>& body = record_;
  const RecordNonce nonce = record_nonce(counter_);
  unsigned long long plain_size = 0;
  // Opened in place: the tag is checked before anything is decrypted.
  if (body.size() < kRecordTagBytes ||
      crypto_aead_chacha20poly1305_ietf_decrypt(
          body.data(), &plain_size, nullptr, body.data(), body.size(), associated_data(),
          kRecordAssociatedData.size(), nonce.data(), key_.data()) != 0) {
    co_return std::unexpected(SessionError::decrypt());
  }
  if (counter_ == kRecordCounterLimit) {
    co_return std::unexpected(SessionError::too_many_records());
  }
  ++counter_;
  auto message = proto::decode_message<proto::PeerMessage>(
      std::span<const std::uint8_t>(body.data(), plain_size));
  if (!message) {
    co_return std::unexpected(SessionError::proto(std::move(message.error())));
  }
  co_return std::move(*message);
}

}  // namespace qerno::session
