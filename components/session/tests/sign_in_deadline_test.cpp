// The host's own deadline on the exchange, on a manual clock: where it
// falls decides whether the attempt counts as a guess.
#include "qerno/session/sign_in.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "qerno/proto/frame.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/transport.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/detail/spake2.h"
#include "qerno/session/memory_transport.h"

#include "sign_in_fixture.h"

namespace qerno::session {
namespace {

using namespace sign_in_testing;

// How far a hand-played viewer gets before it stops answering.
enum class ViewerStage {
  Silent,        // sends nothing
  Hello,         // sends its hello, reads the host's key-exchange message
  KeyExchanged,  // also sends its own key-exchange message, reads the host's Confirm
};

asio::awaitable<void> viewer_until(std::shared_ptr<runtime::Transport> end, ViewerStage stage,
                                   bool& reached) {
  if (stage != ViewerStage::Silent) {
    co_await send_frame(*end, hello_body(proto::SIGN_IN_VERSION, PairingMode::Code));
    co_await next_frame(*end);  // the host's key-exchange message: it chose the code
  }
  if (stage == ViewerStage::KeyExchanged) {
    const auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
    auto side = detail::Spake2::start(bytes_of(kCode), identity, os_random);
    co_await send_frame(*end, {side->message().begin(), side->message().end()});
    co_await next_frame(*end);  // the host's Confirm: it has read our message
  }
  reached = true;
  while (co_await next_frame(*end)) {
  }
}

// The host's own deadline decides by where it falls: once the viewer's
// key-exchange message was read the attempt counts as a wrong guess, even
// though the right code was used and the viewer merely stopped.
TEST_F(SignInTest, HostDeadlineCountsTheGuessOnceTheViewersMessageWasRead) {
  struct Case {
    const char* name;
    ViewerStage stage;
    bool attempted;
    SessionError expected;
  };
  const std::vector<Case> cases = {
      {"silent viewer", ViewerStage::Silent, false, SessionError::timeout()},
      {"after the hello", ViewerStage::Hello, true, SessionError::timeout()},
      {"after the key exchange", ViewerStage::KeyExchanged, true, kWrongSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    auto [viewer_end_pipe, host_end_pipe] = make_memory_transport_pair(context.get_executor());
    std::optional<SignInOutcome> host;
    bool reached = false;
    const auto deadline = runtime::Deadline::after(clock, std::chrono::seconds(10));
    asio::co_spawn(context, establish(host_end_pipe, kHostId, kTicket, secrets.lookup(), deadline),
                   [&host](std::exception_ptr error, SignInOutcome ended) {
                     ASSERT_FALSE(error);
                     host = std::move(ended);
                   });
    asio::co_spawn(context, viewer_until(viewer_end_pipe, c.stage, reached), asio::detached);
    host_end_pipe.reset();
    context.restart();
    context.poll();
    ASSERT_TRUE(reached);
    clock.advance(std::chrono::seconds(9));
    context.poll();
    EXPECT_FALSE(host.has_value());  // not before the limit
    clock.advance(std::chrono::seconds(1));
    context.run();  // the viewer reads the end of stream, then all is done
    ASSERT_TRUE(host.has_value());
    if (c.attempted) {
      expect_attempt(*host, PairingMode::Code, c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<outcome::Failed>(*host));
      EXPECT_EQ(std::get<outcome::Failed>(*host).error, c.expected);
    }
  }
  EXPECT_EQ(SessionError::timeout().message(), "the time limit passed");
}

// With a deadline that does not pass, the exchange is the same as without.
TEST_F(SignInTest, HostDeadlineThatDoesNotPassChangesNothing) {
  runtime::ManualClock clock;
  auto [viewer, host] = runtime_testing::run_both(
      context,
      establish(runtime::make_tcp_transport(std::move(*viewer_end)), kHostId, kTicket,
                secret::PairingCode{std::string(kCode)}),
      establish(runtime::make_tcp_transport(std::move(*host_end)), kHostId, kTicket,
                secrets.lookup(), runtime::Deadline::after(clock, std::chrono::seconds(10))));
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  const auto* attempt = attempted(host);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->result.has_value());
}

// A transport that moves the clock on as the host finishes reading `bytes`
// bytes, before the host sees them: the limit passes right after the read.
class AdvanceClockAfterReading final : public runtime::Transport {
 public:
  AdvanceClockAfterReading(std::shared_ptr<runtime::Transport> inner, runtime::ManualClock& clock,
                           std::size_t bytes, runtime::Clock::duration step)
      : inner_(std::move(inner)), clock_(clock), bytes_(bytes), step_(step) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }

 protected:
  void start_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    inner_->async_read_some(buffer, [this, handler = std::move(handler)](
                                        boost::system::error_code error, std::size_t n) mutable {
      read_ += n;
      if (!advanced_ && read_ >= bytes_) {
        advanced_ = true;
        clock_.advance(step_);
      }
      std::move(handler)(error, n);
    });
  }
  void start_write_some(const WriteBuffers& buffers, IoHandler handler) override {
    inner_->async_write_some(buffers, std::move(handler));
  }

 private:
  std::shared_ptr<runtime::Transport> inner_;
  runtime::ManualClock& clock_;
  std::size_t bytes_;
  runtime::Clock::duration step_;
  std::size_t read_ = 0;
  bool advanced_ = false;
};

// The limit passing just as the viewer's key-exchange message has been
// read, while the host is still answering it, counts the guess as well.
TEST_F(SignInTest, HostDeadlinePassingRightAfterTheViewersMessageCountsTheGuess) {
  runtime::ManualClock clock;
  auto [viewer_end_pipe, host_end_pipe] = make_memory_transport_pair(context.get_executor());
  const auto identity = spake_identity(PairingMode::Code, kHostId, kTicket);
  auto side = detail::Spake2::start(bytes_of(kCode), identity, os_random);
  ASSERT_TRUE(side);
  const std::vector<std::uint8_t> hello = hello_body(proto::SIGN_IN_VERSION, PairingMode::Code);
  const std::vector<std::uint8_t> message(side->message().begin(), side->message().end());
  // The hello's frame and the key-exchange message's frame.
  const std::size_t viewer_bytes = 2 * proto::kFramePrefixBytes + hello.size() + message.size();
  auto host_side = std::make_shared<AdvanceClockAfterReading>(host_end_pipe, clock, viewer_bytes,
                                                              std::chrono::seconds(10));
  host_end_pipe.reset();
  auto viewer = [](std::shared_ptr<runtime::Transport> end, std::vector<std::uint8_t> first,
                   std::vector<std::uint8_t> second) -> asio::awaitable<void> {
    co_await send_frame(*end, first);
    co_await send_frame(*end, second);
    while (co_await next_frame(*end)) {
    }
  };
  std::optional<SignInOutcome> host;
  const auto deadline = runtime::Deadline::after(clock, std::chrono::seconds(10));
  asio::co_spawn(context, establish(host_side, kHostId, kTicket, secrets.lookup(), deadline),
                 [&host](std::exception_ptr error, SignInOutcome ended) {
                   ASSERT_FALSE(error);
                   host = std::move(ended);
                 });
  asio::co_spawn(context, viewer(viewer_end_pipe, hello, message), asio::detached);
  host_side.reset();
  context.restart();
  context.run();
  ASSERT_TRUE(host.has_value());
  expect_attempt(*host, PairingMode::Code, kWrongSecret);
}

}  // namespace
}  // namespace qerno::session
