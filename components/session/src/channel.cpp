#include "qerno/session/channel.h"

#include <sodium.h>

#include <span>
#include <utility>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "sodium_init.h"

namespace qerno::session {

namespace {

static_assert(kRecordNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kRecordTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

const unsigned char* associated_data() {
  return reinterpret_cast<const unsigned char*>(kRecordAssociatedData.data());
}

SessionError proto_error(proto::ProtoError error) {
  return SessionError{SessionError::Proto{std::move(error)}};
}

}  // namespace

RecordNonce record_nonce(std::uint64_t number) {
  RecordNonce nonce{};
  for (std::size_t i = 0; i < sizeof number; ++i) {
    nonce[kRecordNonceBytes - 1 - i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return nonce;
}

ChannelWriter::ChannelWriter(std::shared_ptr<Transport> transport, SecretKey key,
                             std::uint64_t counter)
    : transport_(std::move(transport)), key_(std::move(key)), counter_(counter) {
  detail::ensure_sodium();
}

boost::asio::awaitable<std::expected<void, SessionError>> ChannelWriter::send_record(
    const proto::PeerMessage& message) {
  auto plain = proto::encode_message(message);
  if (!plain) {
    co_return std::unexpected(proto_error(std::move(plain.error())));
  }
  if (counter_ == kRecordCounterLimit) {
    co_return std::unexpected(SessionError{SessionError::TooManyRecords{}});
  }
  const RecordNonce nonce = record_nonce(counter_);
  ++counter_;

  const std::size_t sealed_size = plain->size() + kRecordTagBytes;
  if (sealed_.size() < sealed_size) {
    sealed_.resize(sealed_size);
  }
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed_.data(), &written, plain->data(), plain->size(),
                                            associated_data(), kRecordAssociatedData.size(),
                                            nullptr, nonce.data(), key_.data());
  // write_frame refuses a body over the frame limit before writing anything.
  auto sent = co_await proto::write_frame(*transport_,
                                          std::span<const std::uint8_t>(sealed_.data(), written));
  if (!sent) {
    co_return std::unexpected(proto_error(std::move(sent.error())));
  }
  co_return std::expected<void, SessionError>{};
}

ChannelReader::ChannelReader(std::shared_ptr<Transport> transport, SecretKey key,
                             std::uint64_t counter)
    : transport_(std::move(transport)), key_(std::move(key)), counter_(counter) {
  detail::ensure_sodium();
}

boost::asio::awaitable<std::expected<std::optional<proto::PeerMessage>, SessionError>>
ChannelReader::receive_record() {
  auto frame = co_await proto::read_frame(*transport_, max_sealed_);
  if (!frame) {
    co_return std::unexpected(proto_error(std::move(frame.error())));
  }
  if (!*frame) {
    co_return std::nullopt;
  }
  std::vector<std::uint8_t>& body = **frame;
  const RecordNonce nonce = record_nonce(counter_);
  unsigned long long plain_size = 0;
  // Opened in place: the tag is checked before anything is decrypted.
  if (body.size() < kRecordTagBytes ||
      crypto_aead_chacha20poly1305_ietf_decrypt(
          body.data(), &plain_size, nullptr, body.data(), body.size(), associated_data(),
          kRecordAssociatedData.size(), nonce.data(), key_.data()) != 0) {
    co_return std::unexpected(SessionError{SessionError::Decrypt{}});
  }
  if (counter_ == kRecordCounterLimit) {
    co_return std::unexpected(SessionError{SessionError::TooManyRecords{}});
  }
  ++counter_;
  auto message = proto::decode_message<proto::PeerMessage>(
      std::span<const std::uint8_t>(body.data(), plain_size));
  if (!message) {
    co_return std::unexpected(proto_error(std::move(message.error())));
  }
  co_return std::move(*message);
}

}  // namespace qerno::session
