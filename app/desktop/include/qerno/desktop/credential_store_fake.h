// An in-memory credential store for tests: entries in a map, a log of every
// call in the order made, and failures injected per action. Safe from
// several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qerno/desktop/credential_store.h"

namespace qerno::desktop {

class FakeCredentialBackend final : public CredentialBackend {
 public:
  enum class Action { Open, Get, Set, Remove };

  // One call as the log records it: "open viewer-123456789", "get ...",
  // "set ...", "remove ...". Texts written are never logged.
  using CallLog = std::vector<std::string>;

  std::expected<std::unique_ptr<CredentialEntry>, std::string> open(
      std::string_view service, std::string_view entry) override;

  // Makes every later `action` fail with `text` until cleared (std::nullopt).
  void fail(Action action, std::optional<std::string> text);

  // The stored text of an entry of kCredentialService, if any.
  std::optional<std::string> stored(std::string_view entry) const;
  void put(std::string_view entry, std::string text);

  // Calls of `action` kinds other than Open, in order ("set viewer-1", ...).
  CallLog calls() const;
  void clear_calls();

 private:
  class Entry;

  std::optional<std::string> failure(Action action) const;
  void record(Action action, std::string_view entry);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<Action, std::string> failures_;
  CallLog calls_;
};

}  // namespace qerno::desktop
