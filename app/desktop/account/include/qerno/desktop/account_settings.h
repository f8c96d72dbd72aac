// The one build setting of the account side: the account mail domain. It
// gives the default account-service address ("https://" and the domain), the
// suffix that a typed user name may carry, and the address of every account
// ("user@domain"). Change it here and nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace qerno::desktop {

inline constexpr std::string_view account_mail_domain = "qernomail.com";

// "https://" followed by the account mail domain.
inline std::string default_account_base() {
  return std::string("https://").append(account_mail_domain);
}

// The account's mail address: the user name, "@" and the account mail domain.
inline std::string account_address(std::string_view username) {
  return std::string(username).append("@").append(account_mail_domain);
}

}  // namespace qerno::desktop
