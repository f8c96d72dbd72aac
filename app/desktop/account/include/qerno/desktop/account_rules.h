// The two input rules of accounts, checked by the sign-in and sign-up
// commands before any request and reused by the account service's error
// texts. Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qerno/desktop/user_texts.h"

namespace qerno::desktop {

// Bounds of the user-name rule, in bytes of the normalised name.
inline constexpr std::size_t kMinUsernameBytes = 3;
inline constexpr std::size_t kMaxUsernameBytes = 32;
// Bounds of the account-password rule, in Unicode scalar values and bytes.
inline constexpr std::size_t kMinAccountPasswordChars = 15;
inline constexpr std::size_t kMaxAccountPasswordChars = 128;
inline constexpr std::size_t kMaxAccountPasswordBytes = 1024;

// The normalised user name: trimmed, one "@" + account mail domain suffix
// (case-sensitive) removed, ASCII letters lower-cased; then 3 to 32 bytes,
// a letter a-z first, only a-z, 0-9 and "_" after it. Otherwise the rule's
// text.
std::expected<std::string, std::string> normalize_username(std::string_view input);

// Success when the password has 15 to 128 Unicode scalar values (and at most
// 1024 bytes); otherwise the rule's text. Nothing is trimmed. A password that
// is not well-formed UTF-8 breaks the rule too.
std::expected<void, std::string> check_account_password(std::string_view password);

}  // namespace qerno::desktop
