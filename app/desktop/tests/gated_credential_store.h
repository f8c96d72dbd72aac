// A credential store for tests of overlapping writers: the fake store, with
// one call held inside until the test lets it go.
#pragma once

#include "qerno/desktop/credential_store_fake.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qerno::desktop_testing {

// The fake store, with the first set (after it has written) or the first
// remove (before or after it deletes) held until the test lets it go.
class GatedCredentialStore final : public desktop::CredentialStore {
 public:
  enum class Gate { AfterFirstSet, BeforeFirstRemove, AfterFirstRemove };

  explicit GatedCredentialStore(Gate gate) : gate_(gate) {}

  std::expected<std::optional<std::string>, desktop::CredentialError> credential_read(
      std::string_view entry) override {
    return fake.credential_read(entry);
  }
  std::expected<void, desktop::CredentialError> credential_write(std::string_view entry,
                                                                 std::string_view text) override {
    auto done = fake.credential_write(entry, text);
    hold_first(Gate::AfterFirstSet);
    return done;
  }
  std::expected<void, desktop::CredentialError> credential_delete(std::string_view entry) override {
    hold_first(Gate::BeforeFirstRemove);
    auto done = fake.credential_delete(entry);
    hold_first(Gate::AfterFirstRemove);
    return done;
  }

  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  desktop::FakeCredentialStore fake;

 private:
  void hold_first(Gate at) {
    std::unique_lock lock(mutex_);
    if (at != gate_ || used_) {
      return;
    }
    used_ = true;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  const Gate gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace qerno::desktop_testing
