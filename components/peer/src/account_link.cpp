/*
 * Publishes the account link's state through a watch value; both publishers always overwrite it
 * but report a change only when it differs in substance.
 */
#include "qerno/peer/account_link.h"

#include <string>
#include <utility>
#include <variant>

namespace qerno::peer {

std::pair<AccountLinkSender, AccountLinkReceiver> create_account_link(AccountLink initial) {
  return runtime::Watch<AccountLink>::create(std::move(initial));
}

bool publish_signed_out(AccountLinkSender& link) {
  return link.send_if_modified([](AccountLink& value) {
    bool was_signed_out = std::holds_alternative<LinkSignedOut>(value);
    value = LinkSignedOut{};
    return !was_signed_out;
  });
}

bool publish_ready(AccountLinkSender& link, std::string assertion, std::string device_name) {
  LinkReady ready{std::move(assertion), std::move(device_name)};
  return link.send_if_modified([&ready](AccountLink& value) {
    const auto* current = std::get_if<LinkReady>(&value);
    // Compared before the move below empties ready; publishing an equal assertion and name again
    // yields false, so it does not count as a change.
    bool same = current != nullptr && *current == ready;
    value = std::move(ready);
    return !same;
  });
}

}  // namespace qerno::peer
