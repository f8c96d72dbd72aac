// The byte stream under a sign-in exchange and under the channel it
// produces: the relayed TCP connection in the product (make_tcp_transport
// over a socket from dial), an in-process pipe in benchmarks and tests
// (session/memory_transport.h). It offers the Asio stream
// surface (async_read_some, async_write_some, get_executor), so the frame
// functions and Asio's composed reads and writes work on it directly.
//
// The two halves of a channel share one Transport through shared_ptr; it
// closes when the last holder lets go. Thread safety: one read and one write
// may be in progress at the same time, started from different threads; each
// start of an operation and each close takes a short internal lock that is
// never held across a wait. At most one read and one write at a time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qerno::runtime {

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoSignature = void(boost::system::error_code, std::size_t);
  using IoHandler = boost::asio::any_completion_handler<IoSignature>;

  // A gather write passes at most this many pieces at once; a longer buffer
  // sequence is written over several calls, as a partial write may be.
  static constexpr std::size_t kMaxWriteBuffers = 8;
  struct WriteBuffers {
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    std::array<boost::asio::const_buffer, kMaxWriteBuffers> items{};
    std::size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
  };

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  virtual executor_type get_executor() = 0;

  // Ends the sending direction first, so the peer reads a clean end of
  // stream rather than a reset, then closes; operations in progress complete
  // with an error. Safe to call more than once. (The TCP transport's socket
  // reads on and drops until the peer has ended too, for at most two
  // seconds, so that unread input never turns the close into a reset.)
  virtual void close() = 0;

  // Reads at least one byte into the first non-empty buffer (or completes
  // with 0 for empty buffers); end of stream completes with error::eof.
  template <class MutableBufferSequence, class CompletionToken>
  auto async_read_some(const MutableBufferSequence& buffers, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, IoSignature>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          start_read_some(buffer, IoHandler(std::move(handler)));
        },
        token, first_buffer(buffers));
  }

  // Writes at least one byte from the buffers, in order.
  template <class ConstBufferSequence, class CompletionToken>
  auto async_write_some(const ConstBufferSequence& buffers, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, IoSignature>(
        [this](auto handler, const WriteBuffers& pieces) {
          start_write_some(pieces, IoHandler(std::move(handler)));
        },
        token, gather(buffers));
  }

 protected:
  virtual void start_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void start_write_some(const WriteBuffers& buffers, IoHandler handler) = 0;

 private:
  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) {
        return buffer;
      }
    }
    return {};
  }

  template <class ConstBufferSequence>
  static WriteBuffers gather(const ConstBufferSequence& buffers) {
    WriteBuffers pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && pieces.count < kMaxWriteBuffers; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) {
        pieces.items[pieces.count++] = buffer;
      }
    }
    return pieces;
  }
};

// The relayed TCP connection as a Transport. Its close shuts the sending
// direction down and lets the socket linger until the peer's end, and so
// does its destructor.
std::shared_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket);

}  // namespace qerno::runtime
