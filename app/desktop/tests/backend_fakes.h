// Fakes of the backend's services, recording what the commands ask of them.
// Safe from several threads.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qerno/desktop/services.h"

namespace qerno::desktop_testing {

// An entry in calls() is the method's name and its arguments joined by single blanks, untrimmed:
// commands_test.cpp passes the nickname " Ev " and expects "set_nickname 123456789  Ev ". Another
// spelling breaks the tests that compare whole lists.
class FakeComputers final : public desktop::SavedComputers {
 public:
  std::expected<nlohmann::json, desktop::SavedComputerError> list() override;
  std::expected<void, desktop::SavedComputerError> set_favorite(std::uint32_t id,
                                                                bool favorite) override;
  std::expected<void, desktop::SavedComputerError> set_nickname(std::uint32_t id,
                                                                std::string_view nickname) override;
  std::expected<void, desktop::SavedComputerError> forget_password(std::uint32_t id) override;
  std::expected<void, desktop::SavedComputerError> remove(std::uint32_t id) override;
  std::expected<void, desktop::SavedComputerError> clear_saved_password(std::uint32_t id) override;
  void remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                std::optional<std::string_view> password) override;

  std::vector<std::string> calls() const;  // "set_favorite 123456789 true", ...

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A recorded sign-in holds the base and the user name but no password, so an empty base gives
// "sign_in  ada" with two blanks. The setup hook starts the periodic refresh, so that entry comes
// first in a backend's list.
class FakeAccount final : public desktop::AccountService {
 public:
  std::expected<void, std::string> set_device_name(std::string_view name) override;
  void start_periodic_refresh(std::function<bool()> sharing) override;
  void sharing_started() override;
  void account_rejected() override;
  peer::AccountLinkReceiver subscribe_link() const override;
  boost::asio::awaitable<std::expected<void, std::string>> update_device_name(
      std::string name, bool sharing) override;
  boost::asio::awaitable<std::expected<desktop::AccountStatus, std::string>> status() override;
  boost::asio::awaitable<std::expected<desktop::AccountStatus, std::string>> sign_in(
      std::string base, std::string username, std::string password) override;
  boost::asio::awaitable<std::expected<desktop::AccountStatus, std::string>> sign_up(
      std::string base, std::string username, std::string password, bool acknowledge) override;
  boost::asio::awaitable<std::expected<void, std::string>> sign_out() override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> devices(
      std::string relay) override;

  std::vector<std::string> calls() const;
  // The function that setup gave to start_periodic_refresh, for a test to call at a moment of its
  // choice.
  std::function<bool()> sharing_probe() const;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<bool()> sharing_;
  // Only the sending half is kept; the receiver made with it ends with the temporary pair, so
  // receivers have to come from subscribe_link.
  peer::AccountLinkSender link_ = peer::create_account_link(peer::LinkSignedOut{}).first;
};

// A start keeps the run instead of serving it. While the run sits in runs_, its stop receiver is
// alive and is_sharing can say true; a test ends the run by removing it there.
class FakeSharing final : public desktop::SharingLauncher {
 public:
  std::expected<void, std::string> start(shell::App& app, desktop::AccountService& account,
                                         desktop::SharingRun run) override;
  // The next start fails with this text.
  void fail_next(std::string text);
  std::size_t started() const;
  // The runs started so far; the test holds their receivers.
  std::deque<desktop::SharingRun>& runs() { return runs_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  // A deque, because adding at the end leaves references to earlier runs valid: a test may hold
  // runs().front() across a second start.
  std::deque<desktop::SharingRun> runs_;
};

// A signed-in connection that records how it was started.
struct StartedSession {
  std::shared_ptr<desktop::ViewerLink> link;
  std::shared_ptr<shell::FrameChannel> frames;
  std::uint32_t host_id = 0;
  // Set for a typed password that is to be remembered; a code, or a password taken from the
  // credential store, leaves it empty.
  std::optional<std::string> password;
};

class FakeConnector final : public desktop::ViewerConnector {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<desktop::ViewerSession>, desktop::DialError>>
  dial(std::string relay, std::uint32_t host_id, session::Secret secret) override;

  // Answers of the next dials, in order; without one the dial succeeds.
  void script(desktop::DialError error);
  // Runs while the next dial is in progress (before it answers).
  void during_next_dial(std::function<void()> step);

  struct Dial {
    std::string relay;
    std::uint32_t host_id = 0;
    std::string mode;    // "code" or "typed"
    // A code arrives here normalised: " abcd-2345 " as typed is recorded as ABCD2345.
    std::string secret;  // the code or the password
  };
  std::vector<Dial> dials() const;
  std::vector<StartedSession> started() const;
  // Counts sessions of successful dials that were destroyed before being started, as when another
  // connection became live during the dial.
  int dropped_unstarted() const;

 private:
  friend class FakeSession;
  mutable std::mutex mutex_;
  std::deque<desktop::DialError> answers_;
  std::function<void()> during_;
  std::vector<Dial> dials_;
  std::vector<StartedSession> started_;
  int dropped_ = 0;
};

}  // namespace qerno::desktop_testing
