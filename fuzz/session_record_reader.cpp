// Feeds one input to a ChannelReader through an in-memory transport.
// The first byte picks how the rest is used:
//  - even: the rest is the raw byte stream of the connection (framing, the
//    tag check and every way a stream can end; see shrink_cut_frames);
//  - odd: the rest is a list of plaintexts, each a 2-byte big-endian length
//    and that many bytes, sealed here as records 0, 1, 2, ... under the
//    reader's key, so the decoding of opened records is reached too. A
//    length with its top bit set is followed by a repeat count r, and its
//    bytes are taken r + 1 times: a plaintext larger than the input, whose
//    record is read and opened in several pieces. If the first byte is
//    3 mod 4, one bit of the last record is flipped, at a place the rest of
//    that byte chooses anywhere in the record, which must give Decrypt.
// Invariants: the reader stops at the first error or at the end; its counter
// counts the records it opened; a well-sealed record never gives Decrypt and
// a flipped one always does.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "qerno/session/channel.h"
#include "qerno/session/memory_transport.h"

namespace {

namespace asio = boost::asio;
using qerno::session::SessionError;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr std::uint8_t kKeyFill = 0x5A;

std::array<std::uint8_t, qerno::session::kKeyBytes> key_bytes() {
  std::array<std::uint8_t, qerno::session::kKeyBytes> key{};
  key.fill(kKeyFill);
  return key;
}

// The frames of `plaintexts` sealed as records 0, 1, 2, ...
std::vector<std::uint8_t> seal_all(const std::vector<std::span<const std::uint8_t>>& plaintexts) {
  const auto key = key_bytes();
  std::vector<std::uint8_t> stream;
  for (std::uint64_t number = 0; number < plaintexts.size(); ++number) {
    const auto plain = plaintexts[number];
    const auto nonce = qerno::session::record_nonce(number);
    const std::size_t sealed = plain.size() + qerno::session::kRecordTagBytes;
    stream.push_back(static_cast<std::uint8_t>(sealed >> 24));
    stream.push_back(static_cast<std::uint8_t>(sealed >> 16));
    stream.push_back(static_cast<std::uint8_t>(sealed >> 8));
    stream.push_back(static_cast<std::uint8_t>(sealed));
    const std::size_t at = stream.size();
    stream.resize(at + sealed);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        stream.data() + at, &written, plain.data(), plain.size(),
        reinterpret_cast<const unsigned char*>(qerno::session::kRecordAssociatedData.data()),
        qerno::session::kRecordAssociatedData.size(), nullptr, nonce.data(), key.data());
  }
  return stream;
}

// A frame that claims more bytes than the input holds ends in "early eof"
// whatever its length; the reader would first allocate the whole claimed
// body (up to 16 MiB), which makes the fuzzer crawl. Such a length is cut to
// one byte more than is left, keeping the outcome and every length above the
// frame limit as they are.
std::vector<std::uint8_t> shrink_cut_frames(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> stream(input.begin(), input.end());
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    std::size_t length = (std::size_t{stream[at]} << 24) | (std::size_t{stream[at + 1]} << 16) |
                         (std::size_t{stream[at + 2]} << 8) | stream[at + 3];
    const std::size_t left = stream.size() - at - 4;
    if (length > qerno::proto::MAX_FRAME_LEN) {
      break;
    }
    if (length > left) {
      length = left + 1;
      stream[at] = static_cast<std::uint8_t>(length >> 24);
      stream[at + 1] = static_cast<std::uint8_t>(length >> 16);
      stream[at + 2] = static_cast<std::uint8_t>(length >> 8);
      stream[at + 3] = static_cast<std::uint8_t>(length);
      break;
    }
    at += 4 + length;
  }
  return stream;
}

struct Outcome {
  std::uint64_t opened = 0;           // messages received
  std::uint64_t counter = 0;          // the reader's counter afterwards
  std::optional<SessionError> error;  // none: the stream ended cleanly
};

Outcome read_all(std::span<const std::uint8_t> stream) {
  asio::io_context context;
  auto [near, far] = qerno::session::make_memory_transport_pair(context.get_executor());
  qerno::session::ChannelReader reader(near, qerno::session::SecretKey(key_bytes()));
  near.reset();
  Outcome outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(*far, asio::buffer(stream.data(), stream.size()),
                                   asio::use_awaitable);
        far->close();
        for (;;) {
          auto record = co_await reader.receive_record();
          if (!record) {
            outcome.error = record.error();
            co_return;
          }
          if (!*record) {
            co_return;
          }
          ++outcome.opened;
        }
      },
      [](std::exception_ptr error) { check(!error); });
  context.run();
  outcome.counter = reader.counter();
  // A record that opened but did not decode has taken its number.
  check(outcome.counter == outcome.opened ||
        (outcome.counter == outcome.opened + 1 && outcome.error &&
         outcome.error->is<SessionError::Proto>()));
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((mode & 1) == 0) {
    read_all(shrink_cut_frames(rest));
    return 0;
  }

  std::deque<std::vector<std::uint8_t>> repeated;  // the plaintexts taken more than once
  std::vector<std::span<const std::uint8_t>> plaintexts;
  for (std::size_t at = 0; at + 2 <= rest.size();) {
    const bool repeats = (rest[at] & 0x80) != 0;
    const std::size_t length = (std::size_t{rest[at] & 0x7Fu} << 8) | rest[at + 1];
    at += 2;
    std::size_t times = 1;
    if (repeats) {
      if (at == rest.size()) {
        break;
      }
      times += rest[at++];
    }
    if (length > rest.size() - at) {
      break;
    }
    const auto bytes = rest.subspan(at, length);
    at += length;
    if (times == 1) {
      plaintexts.push_back(bytes);
      continue;
    }
    auto& plain = repeated.emplace_back();
    plain.reserve(length * times);
    for (std::size_t i = 0; i < times; ++i) {
      plain.insert(plain.end(), bytes.begin(), bytes.end());
    }
    plaintexts.push_back(plain);
  }
  std::vector<std::uint8_t> stream = seal_all(plaintexts);
  const bool flip = (mode & 3) == 3 && !plaintexts.empty();
  if (flip) {
    const std::size_t last_body = plaintexts.back().size() + qerno::session::kRecordTagBytes;
    stream[stream.size() - 1 - (mode >> 2) * last_body / 64] ^= 0x01;
  }
  const Outcome outcome = read_all(stream);
  if (outcome.error) {
    const bool decrypt = outcome.error->is<SessionError::Decrypt>();
    check(decrypt == (flip && outcome.opened == plaintexts.size() - 1));
    // Framing is sound here, so any other failure is an undecodable message.
    check(decrypt ||
          (outcome.error->is<SessionError::Proto>() && outcome.counter == outcome.opened + 1));
  } else {
    check(!flip && outcome.opened == plaintexts.size());
  }
  return 0;
}
