/*
 * Builds pairs of encrypted channels for tests over in-memory transports, loopback TCP sockets or
 * a transport whose operations do not finish by themselves. Whatever lies below, channels_over()
 * attaches the writers and readers with fixed, crossed keys, so one end can open what the other
 * seals without a sign-in having run. write_raw() goes under the channels and puts bytes straight
 * onto a transport. The TCP connects and accepts here are blocking, so a pair can be made before
 * the context runs; write_raw() runs the context itself.
 */
#include "qerno/peer_testing/channels.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "qerno/runtime_testing/run.h"
#include "qerno/session/memory_transport.h"
#include "qerno/session/secret_key.h"

namespace qerno::peer_testing {

namespace asio = boost::asio;

namespace {

// A key whose bytes all equal `fill`, so different fills give different keys.
session::SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, session::kKeyBytes> bytes{};
  bytes.fill(fill);
  return session::SecretKey(bytes);
}

ChannelPair channels_over(std::shared_ptr<runtime::Transport> a,
                          std::shared_ptr<runtime::Transport> b) {
  // One key per direction: `a` writes with 0x11 and `b` reads with it, `b` writes with 0x22 and
  // `a` reads with it. Changing one side alone would leave a reader with a key its peer does not
  // write with.
  constexpr std::uint8_t kAtoB = 0x11;
  constexpr std::uint8_t kBtoA = 0x22;
  return ChannelPair{session::SecureChannel{session::ChannelWriter(a, key(kAtoB)),
                                            session::ChannelReader(a, key(kBtoA))},
                     session::SecureChannel{session::ChannelWriter(b, key(kBtoA)),
                                            session::ChannelReader(b, key(kAtoB))},
                     a, b};
}

// Reads stay parked; writes stay parked too, or fail with broken_pipe when `broken_writes` is set.
// A parked operation completes only through its cancellation slot, with operation_aborted, so
// close() does not wake it.
class StallingTransport final : public runtime::Transport {
 public:
  StallingTransport(asio::any_io_executor executor, bool broken_writes)
      : executor_(std::move(executor)), broken_writes_(broken_writes) {}

  executor_type get_executor() override { return executor_; }
  void close() override {}

 protected:
  void start_read_some(asio::mutable_buffer, IoHandler handler) override {
    park(read_, std::move(handler));
  }
  void start_write_some(const WriteBuffers&, IoHandler handler) override {
    if (broken_writes_) {
      // Posted, because an Asio handler must not run inside the function that starts its
      // operation.
      asio::post(executor_, [handler = std::move(handler)]() mutable {
        std::move(handler)(asio::error::broken_pipe, 0);
      });
      return;
    }
    park(write_, std::move(handler));
  }

 private:
  // Held by shared_ptr: the cancellation handler keeps its own reference and can still find the
  // place empty or full after the transport has gone.
  struct Parked {
    std::optional<IoHandler> handler;
  };

  void park(const std::shared_ptr<Parked>& place, IoHandler handler) {
    // Read before the handler is moved away, as the slot belongs to the handler.
    auto slot = asio::get_associated_cancellation_slot(handler);
    place->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([place, executor = executor_](asio::cancellation_type) {
        // The first cancellation empties the place, so a second one stops here and the handler
        // completes at most once.
        if (!place->handler) {
          return;
        }
        auto parked = std::move(*place->handler);
        place->handler.reset();
        asio::post(executor, [parked = std::move(parked)]() mutable {
          std::move(parked)(asio::error::operation_aborted, 0);
        });
      });
    }
  }

  asio::any_io_executor executor_;
  bool broken_writes_;
  std::shared_ptr<Parked> read_ = std::make_shared<Parked>();
  std::shared_ptr<Parked> write_ = std::make_shared<Parked>();
};

}  // namespace

std::shared_ptr<runtime::Transport> stalling_transport(asio::io_context& context,
                                                       bool broken_writes) {
  return std::make_shared<StallingTransport>(context.get_executor(), broken_writes);
}

// Both ends sit on one transport but only `ours` is kept. It writes with one key and reads with
// the other, so it cannot open its own records.
session::SecureChannel channel_over(std::shared_ptr<runtime::Transport> transport) {
  return channels_over(transport, transport).ours;
}

ChannelPair memory_channels(asio::io_context& context) {
  auto [a, b] = session::make_memory_transport_pair(context.get_executor());
  return channels_over(std::move(a), std::move(b));
}

ChannelPair tcp_channels(asio::io_context& context, bool small_buffers) {
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(context);
  if (small_buffers) {
    // Opened by hand because the option needs an open socket. With 4096 asked for on both ends, a
    // write soon has to wait when the far side does not read.
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::send_buffer_size(4096));
  }
  // Connecting before accepting on the same thread works because the system completes the
  // connection from the listening queue.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  if (small_buffers) {
    server.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  return channels_over(runtime::make_tcp_transport(std::move(client)),
                       runtime::make_tcp_transport(std::move(server)));
}

ChannelPair tcp_channels_on(asio::any_io_executor ours, asio::any_io_executor theirs) {
  asio::ip::tcp::acceptor acceptor(theirs, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ours);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server(theirs);
  acceptor.accept(server);
  return channels_over(runtime::make_tcp_transport(std::move(client)),
                       runtime::make_tcp_transport(std::move(server)));
}

void write_raw(asio::io_context& context, runtime::Transport& transport,
               std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
  // Shared with the handler: a write still pending when this gives up may
  // complete later, while the context runs for the rest of the test.
  auto written = std::make_shared<bool>(false);
  // The buffer refers to `bytes` without copying them, so the caller must keep them alive until
  // the write completes, which can be after the throw below.
  asio::async_write(transport, asio::buffer(bytes.data(), bytes.size()),
                    [written](boost::system::error_code, std::size_t) { *written = true; });
  if (!runtime_testing::run_until(
          context, [&] { return *written; }, limit)) {
    throw std::runtime_error("the raw bytes were not written within the limit");
  }
}

}  // namespace qerno::peer_testing
