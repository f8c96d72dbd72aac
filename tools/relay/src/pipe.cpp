#include "pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <optional>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qerno::relay_server::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How a direction ends. Neither closes a socket: the other direction may
// still carry bytes the far side sent before it went (a session's last
// message), and closing a socket with unread input would reset it and throw
// away what was not yet delivered. The sockets close once both directions
// have ended.
//
// The source ended, cleanly or not: the destination reads an orderly end
// after every byte passed on.
void pass_on_end(tcp::socket& to) {
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The destination can take no more: what the source still sends is read
// and dropped until it ends, so it never blocks on a full connection.
asio::awaitable<void> drop_until_end(tcp::socket& from, std::vector<std::uint8_t>& buffer) {
  for (;;) {
    auto [error, read] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
  }
}

asio::awaitable<void> copy_pump(tcp::socket& from, tcp::socket& to, std::size_t buffer_bytes) {
  std::vector<std::uint8_t> buffer(buffer_bytes);
  for (;;) {
    auto [error, read] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read > 0) {
      auto [write_error, written] = co_await asio::async_write(
          to, asio::buffer(buffer.data(), read), asio::as_tuple(asio::use_awaitable));
      if (write_error) {
        co_await drop_until_end(from, buffer);
        co_return;
      }
    }
    if (error) {
      pass_on_end(to);
      co_return;
    }
  }
}

#ifdef __linux__

// The two ends of a kernel pipe, closed when it dies.
class KernelPipe {
 public:
  static std::optional<KernelPipe> open(std::size_t size) {
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    // A bigger pipe moves more per call; the kernel caps it, and a refusal
    // only means smaller steps.
    (void)fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    return KernelPipe(fds[0], fds[1]);
  }
  KernelPipe(KernelPipe&& other) noexcept
      : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}
  KernelPipe& operator=(KernelPipe&&) = delete;
  ~KernelPipe() {
    if (read_ >= 0) {
      ::close(read_);
    }
    if (write_ >= 0) {
      ::close(write_);
    }
  }
  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  KernelPipe(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Bytes asked of one splice, and the pipe size asked for (the kernel's
// default cap for unprivileged pipes). Kernel memory, filled only as needed.
constexpr std::size_t kSpliceChunk = 1024 * 1024;
// What is read at a time of a source whose destination has gone.
constexpr std::size_t kDropBuffer = 16 * 1024;

// Moves the bytes socket -> pipe -> socket inside the kernel. Returns false
// if splice is refused before any byte moved, so the caller can copy instead.
asio::awaitable<bool> splice_pump(tcp::socket& from, tcp::socket& to) {
  constexpr std::size_t chunk = kSpliceChunk;
  auto pipe = KernelPipe::open(chunk);
  if (!pipe) {
    co_return false;
  }
  boost::system::error_code error;
  from.native_non_blocking(true, error);
  if (!error) {
    to.native_non_blocking(true, error);
  }
  if (error) {
    co_return false;
  }
  bool moved_any = false;
  for (;;) {
    const ssize_t got =
        splice(from.native_handle(), nullptr, pipe->write_end(), nullptr, chunk, kSpliceFlags);
    if (got == 0) {
      pass_on_end(to);
      co_return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        auto [wait_error] =
            co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_error) {
          pass_on_end(to);
          co_return true;
        }
        continue;
      }
      if (!moved_any && (errno == EINVAL || errno == ENOSYS)) {
        co_return false;
      }
      pass_on_end(to);
      co_return true;
    }
    moved_any = true;
    // Drain the pipe completely before reading more, so it is always empty
    // when the next read starts.
    for (ssize_t left = got; left > 0;) {
      const ssize_t sent = splice(pipe->read_end(), nullptr, to.native_handle(), nullptr,
                                  static_cast<std::size_t>(left), kSpliceFlags);
      if (sent < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          auto [wait_error] =
              co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
          if (!wait_error) {
            continue;
          }
        }
        std::vector<std::uint8_t> buffer(kDropBuffer);
        co_await drop_until_end(from, buffer);
        co_return true;
      }
      left -= sent;
    }
  }
}

#endif

}  // namespace

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::size_t buffer_bytes) {
#ifdef __linux__
  const bool spliced = co_await splice_pump(from, to);
  if (spliced) {
    co_return;
  }
#endif
  co_await copy_pump(from, to, buffer_bytes);
}

}  // namespace qerno::relay_server::detail
