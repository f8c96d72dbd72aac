#include "qerno/session/memory_transport.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace qerno::session {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The bytes travelling one way, from the writing end to the reading end.
class Pipe {
 public:
  explicit Pipe(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void read_some(asio::mutable_buffer buffer, runtime::Transport::IoHandler handler) {
    const std::lock_guard lock(mutex_);
    if (reader_closed_) {
      complete(std::move(handler), asio::error::operation_aborted, 0);
    } else if (buffer.size() == 0) {
      complete(std::move(handler), {}, 0);
    } else if (offset_ < bytes_.size()) {
      complete(std::move(handler), {}, take(buffer));
    } else if (writer_closed_) {
      complete(std::move(handler), asio::error::eof, 0);
    } else {
      pending_.emplace(PendingRead{buffer, std::move(handler)});
    }
  }

  void write_some(const runtime::Transport::WriteBuffers& buffers,
                  runtime::Transport::IoHandler handler) {
    const std::lock_guard lock(mutex_);
    if (writer_closed_) {
      complete(std::move(handler), asio::error::bad_descriptor, 0);
      return;
    }
    if (reader_closed_) {
      complete(std::move(handler), asio::error::broken_pipe, 0);
      return;
    }
    if (asio::buffer_size(buffers) == 0) {
      complete(std::move(handler), {}, 0);
      return;
    }
    if (pending_ && offset_ == bytes_.size()) {
      // A reader is waiting and nothing is queued: hand the bytes straight
      // to it and report a partial write of what it took. The writer's
      // composed write offers the rest again once the reader (whose
      // completion runs first) has asked for more, so a frame body moves
      // with one copy, as it would through a kernel socket buffer.
      PendingRead read = std::move(*pending_);
      pending_.reset();
      const std::size_t moved = asio::buffer_copy(read.buffer, buffers);
      complete(std::move(read.handler), {}, moved);
      complete(std::move(handler), {}, moved);
      return;
    }
    std::size_t written = 0;
    for (const asio::const_buffer& buffer : buffers) {
      const auto* data = static_cast<const std::uint8_t*>(buffer.data());
      bytes_.insert(bytes_.end(), data, data + buffer.size());
      written += buffer.size();
    }
    if (pending_) {
      PendingRead read = std::move(*pending_);
      pending_.reset();
      complete(std::move(read.handler), {}, take(read.buffer));
    }
    complete(std::move(handler), {}, written);
  }

  // The writing end is gone: the reader drains what is left, then reads eof.
  void close_writer() {
    const std::lock_guard lock(mutex_);
    writer_closed_ = true;
    if (pending_) {
      PendingRead read = std::move(*pending_);
      pending_.reset();
      complete(std::move(read.handler), asio::error::eof, 0);
    }
  }

  // The reading end is gone: its read in progress is aborted, and writes
  // from the other end fail from now on.
  void close_reader() {
    const std::lock_guard lock(mutex_);
    reader_closed_ = true;
    bytes_.clear();
    offset_ = 0;
    if (pending_) {
      PendingRead read = std::move(*pending_);
      pending_.reset();
      complete(std::move(read.handler), asio::error::operation_aborted, 0);
    }
  }

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  struct PendingRead {
    asio::mutable_buffer buffer;
    runtime::Transport::IoHandler handler;
  };

  std::size_t take(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n,
                static_cast<std::uint8_t*>(buffer.data()));
    offset_ += n;
    if (offset_ == bytes_.size()) {
      bytes_.clear();  // keeps the capacity for the next writes
      offset_ = 0;
    }
    return n;
  }

  // Completions never run inside the call that started the operation.
  void complete(runtime::Transport::IoHandler handler, error_code error, std::size_t n) {
    asio::post(executor_, asio::append(std::move(handler), error, n));
  }

  std::mutex mutex_;
  asio::any_io_executor executor_;
  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
  std::optional<PendingRead> pending_;
};

class MemoryTransport final : public runtime::Transport {
 public:
  MemoryTransport(std::shared_ptr<Pipe> inbound, std::shared_ptr<Pipe> outbound)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}
  ~MemoryTransport() override { close(); }

  executor_type get_executor() override { return inbound_->executor(); }

  void close() override {
    outbound_->close_writer();
    inbound_->close_reader();
  }

 protected:
  void start_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    inbound_->read_some(buffer, std::move(handler));
  }
  void start_write_some(const WriteBuffers& buffers, IoHandler handler) override {
    outbound_->write_some(buffers, std::move(handler));
  }

 private:
  std::shared_ptr<Pipe> inbound_;
  std::shared_ptr<Pipe> outbound_;
};

}  // namespace

std::pair<std::shared_ptr<runtime::Transport>, std::shared_ptr<runtime::Transport>>
make_memory_transport_pair(asio::any_io_executor executor) {
  auto a_to_b = std::make_shared<Pipe>(executor);
  auto b_to_a = std::make_shared<Pipe>(executor);
  return {std::make_shared<MemoryTransport>(b_to_a, a_to_b),
          std::make_shared<MemoryTransport>(a_to_b, b_to_a)};
}

}  // namespace qerno::session
