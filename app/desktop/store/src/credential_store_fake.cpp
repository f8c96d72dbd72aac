/*
 * A credential store held in memory, with failures on demand and a log of calls. Reading, writing
 * and deleting each take the mutex and go through begin(), which logs the call and returns any
 * planned failure, before the entries are touched. put() and stored() reach the entries directly,
 * so they neither fail nor show up in the log.
 */
#include "qerno/desktop/credential_store_fake.h"

namespace qerno::desktop {
namespace {

using Action = FakeCredentialStore::Action;

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Open:
      return "open";
    case Action::Read:
      return "read";
    case Action::Write:
      return "write";
    case Action::Remove:
      return "remove";
  }
  return "?";
}

CredentialError::Kind failure_kind(Action action) {
  switch (action) {
    case Action::Open:
      return CredentialError::Kind::Unreachable;
    case Action::Read:
      return CredentialError::Kind::ReadFailed;
    case Action::Write:
      return CredentialError::Kind::WriteFailed;
    case Action::Remove:
      return CredentialError::Kind::DeleteFailed;
  }
  return CredentialError::Kind::Unreachable;
}

}  // namespace

std::expected<std::optional<std::string>, CredentialError> FakeCredentialStore::credential_read(
    std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto failed = begin(Action::Read, entry)) {
    return std::unexpected(std::move(*failed));
  }
  auto it = entries_.find(entry);
  if (it == entries_.end()) {
    // A missing entry is a successful read of nothing, not an error.
    return std::optional<std::string>();
  }
  return it->second;
}

std::expected<void, CredentialError> FakeCredentialStore::credential_write(std::string_view entry,
                                                                           std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto failed = begin(Action::Write, entry)) {
    return std::unexpected(std::move(*failed));
  }
  entries_.insert_or_assign(std::string(entry), std::string(text));
  return {};
}

std::expected<void, CredentialError> FakeCredentialStore::credential_delete(
    std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto failed = begin(Action::Remove, entry)) {
    return std::unexpected(std::move(*failed));
  }
  // Deleting an entry that does not exist succeeds too.
  if (auto it = entries_.find(entry); it != entries_.end()) {
    entries_.erase(it);
  }
  return {};
}

// Plans a failure with this text; it repeats on each such call until fail() is called with no text
// for the same action. One planned for Open makes reads, writes and deletes all fail as
// Unreachable.
void FakeCredentialStore::fail(Action action, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    failures_[action] = std::move(*text);
  } else {
    failures_.erase(action);
  }
}

std::optional<std::string> FakeCredentialStore::stored(std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeCredentialStore::put(std::string_view entry, std::string text) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(entry), std::move(text));
}

FakeCredentialStore::CallLog FakeCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCredentialStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Expects the caller to hold mutex_, since it uses failures_ and calls_ without locking. Returns
// the planned failure, or nothing when the operation may go on.
std::optional<CredentialError> FakeCredentialStore::begin(Action action, std::string_view entry) {
  // A store that cannot be reached is never asked: the call is not logged.
  if (auto it = failures_.find(Action::Open); it != failures_.end()) {
    return CredentialError{failure_kind(Action::Open), it->second};
  }
  // Logged before the action's own failure is looked up, so a read of "viewer-7" that is set to
  // fail still leaves "read viewer-7".
  calls_.push_back(std::string(action_name(action)) + " " + std::string(entry));
  if (auto it = failures_.find(action); it != failures_.end()) {
    return CredentialError{failure_kind(action), it->second};
  }
  return std::nullopt;
}

}  // namespace qerno::desktop
