#include "qerno/runtime/transport.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace qerno::runtime {

namespace {

// How long a closed connection goes on reading after its end was sent,
// waiting for the peer to end too.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBuffer = 16 * 1024;

// A connection whose sending side has ended: it reads and drops what the
// peer still sends until the peer ends too (or the limit passes), then
// closes. Closing at once with unread input would make the kernel reset the
// connection and throw away what is still queued for the peer, such as the
// last message of a session behind the frames before it.
class Lingering : public std::enable_shared_from_this<Lingering> {
 public:
  explicit Lingering(boost::asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    timer_.expires_after(kLingerLimit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) {
        self->finish();
      }
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t) {
          if (error) {
            self->finish();
          } else {
            self->read();
          }
        });
  }

  void finish() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::array<std::uint8_t, kLingerBuffer> buffer_{};
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpTransport() override { close(); }

  executor_type get_executor() override { return executor_; }

  void close() override {
    const std::lock_guard lock(mutex_);
    if (!socket_.is_open()) {
      return;
    }
    // A FIN first, so the peer reads a clean end after everything sent;
    // operations in progress end now, as callers rely on to stop their
    // reader; the socket itself lingers until the peer has ended too.
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.cancel(ignored);
    std::make_shared<Lingering>(std::move(socket_))->start();
  }

 protected:
  void start_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) override {
    const std::lock_guard lock(mutex_);
    socket_.async_read_some(buffer, std::move(handler));
  }

  void start_write_some(const WriteBuffers& buffers, IoHandler handler) override {
    const std::lock_guard lock(mutex_);
    socket_.async_write_some(buffers, std::move(handler));
  }

 private:
  std::mutex mutex_;
  boost::asio::ip::tcp::socket socket_;
  // Kept apart from the socket, which moves out on close.
  executor_type executor_ = socket_.get_executor();
};

}  // namespace

std::shared_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket) {
  return std::make_shared<TcpTransport>(std::move(socket));
}

}  // namespace qerno::runtime
