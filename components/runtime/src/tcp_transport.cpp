#include "qerno/runtime/transport.h"

#include <memory>
#include <mutex>
#include <utility>

namespace qerno::runtime {

namespace {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpTransport() override { close(); }

  executor_type get_executor() override { return socket_.get_executor(); }

  void close() override {
    const std::lock_guard lock(mutex_);
    if (!socket_.is_open()) {
      return;
    }
    // A FIN first: closing with unread input would otherwise make the
    // kernel answer with a reset, which the peer sees as a broken
    // connection instead of a clean end.
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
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
};

}  // namespace

std::shared_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket) {
  return std::make_shared<TcpTransport>(std::move(socket));
}

}  // namespace qerno::runtime
