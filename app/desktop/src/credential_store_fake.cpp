#include "qerno/desktop/credential_store_fake.h"

namespace qerno::desktop {
namespace {

std::string_view action_name(FakeCredentialBackend::Action action) {
  switch (action) {
    case FakeCredentialBackend::Action::Open:
      return "open";
    case FakeCredentialBackend::Action::Get:
      return "get";
    case FakeCredentialBackend::Action::Set:
      return "set";
    case FakeCredentialBackend::Action::Remove:
      return "remove";
  }
  return "?";
}

}  // namespace

class FakeCredentialBackend::Entry final : public CredentialEntry {
 public:
  Entry(FakeCredentialBackend& owner, std::string service, std::string name)
      : owner_(owner), key_(std::move(service), std::move(name)) {}

  std::expected<std::string, BackendFailure> get() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.record(Action::Get, key_.second);
    if (auto text = owner_.failure(Action::Get)) {
      return std::unexpected(BackendFailure{BackendFailure::Kind::Failed, *text});
    }
    auto it = owner_.entries_.find(key_);
    if (it == owner_.entries_.end()) {
      return std::unexpected(BackendFailure{BackendFailure::Kind::NotFound, "no such entry"});
    }
    return it->second;
  }

  std::expected<void, BackendFailure> set(std::string_view text) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.record(Action::Set, key_.second);
    if (auto failure = owner_.failure(Action::Set)) {
      return std::unexpected(BackendFailure{BackendFailure::Kind::Failed, *failure});
    }
    owner_.entries_[key_] = std::string(text);
    return {};
  }

  std::expected<void, BackendFailure> remove() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.record(Action::Remove, key_.second);
    if (auto failure = owner_.failure(Action::Remove)) {
      return std::unexpected(BackendFailure{BackendFailure::Kind::Failed, *failure});
    }
    if (owner_.entries_.erase(key_) == 0) {
      return std::unexpected(BackendFailure{BackendFailure::Kind::NotFound, "no such entry"});
    }
    return {};
  }

 private:
  FakeCredentialBackend& owner_;
  std::pair<std::string, std::string> key_;
};

std::expected<std::unique_ptr<CredentialEntry>, std::string> FakeCredentialBackend::open(
    std::string_view service, std::string_view entry) {
  std::lock_guard lock(mutex_);
  record(Action::Open, entry);
  if (auto text = failure(Action::Open)) {
    return std::unexpected(*text);
  }
  return std::make_unique<Entry>(*this, std::string(service), std::string(entry));
}

void FakeCredentialBackend::fail(Action action, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    failures_[action] = std::move(*text);
  } else {
    failures_.erase(action);
  }
}

std::optional<std::string> FakeCredentialBackend::stored(std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(kCredentialService), std::string(entry)});
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeCredentialBackend::put(std::string_view entry, std::string text) {
  std::lock_guard lock(mutex_);
  entries_[{std::string(kCredentialService), std::string(entry)}] = std::move(text);
}

FakeCredentialBackend::CallLog FakeCredentialBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCredentialBackend::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<std::string> FakeCredentialBackend::failure(Action action) const {
  auto it = failures_.find(action);
  if (it == failures_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeCredentialBackend::record(Action action, std::string_view entry) {
  if (action == Action::Open) {
    return;
  }
  calls_.push_back(std::string(action_name(action)) + " " + std::string(entry));
}

}  // namespace qerno::desktop
