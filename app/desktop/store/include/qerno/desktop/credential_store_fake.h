// An in-memory credential store for tests: entries in a map, a log of every
// call in the order made, and failures injected per action. Safe from
// several threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qerno/desktop/credential_store.h"

namespace qerno::desktop {

class FakeCredentialStore final : public CredentialStore {
 public:
  // Open stands for reaching the store: its failure fails every operation.
  enum class Action { Open, Read, Write, Remove };

  // One call as the log records it: "read viewer-123456789", "write ...",
  // "remove ...". Texts written are never logged.
  using CallLog = std::vector<std::string>;

  std::expected<std::optional<std::string>, CredentialError> credential_read(
      std::string_view entry) override;
  std::expected<void, CredentialError> credential_write(std::string_view entry,
                                                        std::string_view text) override;
  std::expected<void, CredentialError> credential_delete(std::string_view entry) override;

  // Makes every later `action` fail with `text` until cleared (std::nullopt).
  void fail(Action action, std::optional<std::string> text);

  // The stored text of an entry of kCredentialService, if any.
  std::optional<std::string> stored(std::string_view entry) const;
  void put(std::string_view entry, std::string text);

  // The calls made, in order ("write viewer-1", ...); none while the store
  // cannot be reached.
  CallLog calls() const;
  void clear_calls();

 private:
  // Records the call; the failure injected for reaching the store or for
  // `action`, if any. Called with the lock held.
  std::optional<CredentialError> begin(Action action, std::string_view entry);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::map<Action, std::string> failures_;
  CallLog calls_;
};

}  // namespace qerno::desktop
