/*
 * Builds the signed-in status from a stored account and writes a status as JSON, where signedIn is
 * always present and the other members appear only when set.
 */
#include "qerno/desktop/account_service.h"

#include "qerno/desktop/account_settings.h"

namespace qerno::desktop {

AccountStatus AccountStatus::signed_in(const Stored& stored) {
  AccountStatus status;
  status.signedIn = true;
  status.address = account_address(stored.username);
  status.username = stored.username;
  return status;
}

nlohmann::json AccountStatus::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["signedIn"] = signedIn;
  if (address) {
    out["address"] = *address;
  }
  if (username) {
    out["username"] = *username;
  }
  // Written only when true, so a missing "offline" stands for false.
  if (offline) {
    out["offline"] = true;
  }
  if (notice) {
    out["notice"] = *notice;
  }
  return out;
}

}  // namespace qerno::desktop
