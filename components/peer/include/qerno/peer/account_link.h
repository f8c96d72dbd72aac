// AccountLink: how the relay service should register with an account. The
// account side holds the only sender and publishes into it; each sharing run
// takes a receiver, and the relay service registers again whenever a
// publication is reported as a change. Safe from several threads: the
// watched value serialises its publications.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "qerno/runtime/watch.h"

namespace qerno::peer {

// A session was restored at start-up and no assertion is known yet; only
// ever the initial value.
struct LinkPending {
  bool operator==(const LinkPending&) const = default;
};
// No signed-in session.
struct LinkSignedOut {
  bool operator==(const LinkSignedOut&) const = default;
};
// A current account assertion and the device name to register with.
struct LinkReady {
  std::string assertion;
  std::string device_name;
  bool operator==(const LinkReady&) const = default;
};

using AccountLink = std::variant<LinkPending, LinkSignedOut, LinkReady>;
using AccountLinkSender = runtime::WatchSender<AccountLink>;
using AccountLinkReceiver = runtime::WatchReceiver<AccountLink>;

// The sender with its first receiver (which has seen `initial`).
std::pair<AccountLinkSender, AccountLinkReceiver> create_account_link(AccountLink initial);

// Stores SignedOut; reports a change unless the value already was SignedOut.
// Returns whether a change was reported.
bool publish_signed_out(AccountLinkSender& link);

// Stores Ready{assertion, device_name}; reports a change unless the value
// already was Ready with byte-for-byte the same texts. Returns whether a
// change was reported.
bool publish_ready(AccountLinkSender& link, std::string assertion, std::string device_name);

}  // namespace qerno::peer
