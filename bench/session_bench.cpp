// Sign-in and record channel: each subject beside its reference.
//   BM_RecordSealOpen/N  vs BM_AeadReference/N  (goal: at least 0.9x the
//     reference's throughput for 64 KiB records). One record of N bytes
//     (the enveloped message) sent by a ChannelWriter and received by a
//     ChannelReader over an in-memory transport, so the figure is the record
//     layer's own cost: encoding, envelope, sealing, framing, opening and
//     decoding. The reference seals and opens the same number of bytes with
//     libsodium and does nothing else.
//   BM_SignInCode: one whole code-mode sign-in (hello, SPAKE2, HKDF, both
//     Confirm records) between a viewer and a host over a loopback TCP pair.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/runtime/transport.h"
#include "qerno/session/channel.h"
#include "qerno/session/memory_transport.h"
#include "qerno/session/sign_in.h"

namespace {

namespace asio = boost::asio;
using qerno::session::SecretKey;

constexpr std::size_t kSmallRecord = 100;
constexpr std::size_t kLargeRecord = 65536;

std::array<std::uint8_t, qerno::session::kKeyBytes> key_bytes() {
  std::array<std::uint8_t, qerno::session::kKeyBytes> key{};
  key.fill(0x42);
  return key;
}

// A screen frame of one tile whose enveloped form is exactly `size` bytes.
qerno::proto::PeerMessage frame_of_size(std::size_t size) {
  qerno::proto::EncodedFrame frame{7, 1920, 1080, false, {{0, 0, 64, 64, {}}}};
  std::size_t data = 0;
  for (;;) {
    frame.tiles[0].data.assign(data, 0xA5);
    const std::size_t encoded =
        qerno::proto::encode_message(qerno::proto::PeerMessage{qerno::proto::peer::Frame{frame}})
            ->size();
    if (encoded == size) {
      return qerno::proto::peer::Frame{frame};
    }
    data += size - encoded;  // the length varint grows at most once
  }
}

void rethrow(std::exception_ptr error) {
  if (error) {
    std::rethrow_exception(error);
  }
}

void BM_RecordSealOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const qerno::proto::PeerMessage message = frame_of_size(size);
  asio::io_context context;
  auto [near, far] = qerno::session::make_memory_transport_pair(context.get_executor());
  qerno::session::ChannelWriter writer(near, SecretKey(key_bytes()), 1);
  qerno::session::ChannelReader reader(far, SecretKey(key_bytes()), 1);
  near.reset();
  far.reset();

  // The reader runs as its own task, already waiting when a record is sent,
  // as a session's record reader does; the writer sends the next record once
  // the last one has arrived (the timer is the wake-up).
  asio::steady_timer arrived(context, asio::steady_timer::time_point::max());
  bool failed = false;
  std::uint64_t received_count = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto received = co_await reader.receive_record();
          if (!received || !*received) {
            failed = failed || !received;
            arrived.cancel();
            co_return;
          }
          benchmark::DoNotOptimize(received);
          ++received_count;
          arrived.cancel();
        }
      },
      rethrow);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          const std::uint64_t before = received_count;
          const auto sent = co_await writer.send_record(message);
          while (sent && received_count == before && !failed) {
            co_await arrived.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (!sent || failed) {
            state.SkipWithError("record did not cross");
            break;
          }
        }
        writer = qerno::session::ChannelWriter(nullptr, SecretKey(), 0);  // ends the reader
      },
      rethrow);
  context.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RecordSealOpen)->Arg(kSmallRecord)->Arg(kLargeRecord);

void BM_AeadReference(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium failed to start");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto key = key_bytes();
  const std::vector<std::uint8_t> plain(size, 0xA5);
  std::vector<std::uint8_t> sealed(size + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<std::uint8_t> opened(size);
  const std::string_view ad = qerno::session::kRecordAssociatedData;
  std::uint64_t number = 1;
  for (auto _ : state) {
    const auto nonce = qerno::session::record_nonce(number++);
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, plain.data(), plain.size(),
                                              reinterpret_cast<const unsigned char*>(ad.data()),
                                              ad.size(), nullptr, nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr, sealed.data(),
                                                  sealed.size(),
                                                  reinterpret_cast<const unsigned char*>(ad.data()),
                                                  ad.size(), nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AeadReference)->Arg(kSmallRecord)->Arg(kLargeRecord);

void BM_SignInCode(benchmark::State& state) {
  using asio::ip::tcp;
  namespace session = qerno::session;
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const qerno::proto::Ticket ticket{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string code = "ABCD2345";
  for (auto _ : state) {
    state.PauseTiming();
    tcp::socket viewer_socket(context);
    viewer_socket.connect(acceptor.local_endpoint());
    tcp::socket host_socket = acceptor.accept();
    state.ResumeTiming();

    bool viewer_ok = false;
    bool host_ok = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto channel = co_await session::establish(
              qerno::runtime::make_tcp_transport(std::move(viewer_socket)), 123456789, ticket,
              session::secret::PairingCode{code});
          viewer_ok = channel.has_value();
        },
        rethrow);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto outcome = co_await session::establish(
              qerno::runtime::make_tcp_transport(std::move(host_socket)), 123456789, ticket,
              [&](qerno::proto::PairingMode) -> std::optional<session::Secret> {
                return session::secret::PairingCode{code};
              });
          const auto* attempt = std::get_if<session::outcome::Attempted>(&outcome);
          host_ok = attempt != nullptr && attempt->result.has_value();
        },
        rethrow);
    context.restart();
    context.run();
    if (!viewer_ok || !host_ok) {
      state.SkipWithError("sign-in failed");
      break;
    }
  }
}
BENCHMARK(BM_SignInCode)->Unit(benchmark::kMicrosecond);

}  // namespace
