/*
 * Puts usernames into one normal form and checks account passwords, returning the rule text as the
 * error when the input breaks a rule. Usernames are changed on the way, passwords are only judged.
 */
#include "qerno/desktop/account_rules.h"

#include "qerno/desktop/account_settings.h"
#include "qerno/proto/unicode.h"
#include "qerno/proto/utf8.h"

namespace qerno::desktop {
namespace {

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}

bool is_name_char(char c) {
  return is_lower_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::expected<std::string, std::string> normalize_username(std::string_view input) {
  std::string_view name = proto::trim_white_space(input);
  const std::string suffix = std::string("@").append(account_mail_domain);
  // Accepts the full address in place of the name. One suffix is removed; any "@" still left fails
  // the character check below.
  if (name.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  }
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // The size test stands first so that front() is not reached for a name below the minimum length.
  bool valid = out.size() >= kMinUsernameBytes && out.size() <= kMaxUsernameBytes &&
               is_lower_letter(out.front());
  for (std::size_t i = 1; valid && i < out.size(); ++i) {
    valid = is_name_char(out[i]);
  }
  if (!valid) {
    return std::unexpected(std::string(kUsernameRuleText));
  }
  return out;
}

std::expected<void, std::string> check_account_password(std::string_view password) {
  // Must precede the count: the loop dereferences each decoded scalar unchecked, which relies on
  // valid UTF-8.
  if (password.size() > kMaxAccountPasswordBytes || !proto::is_valid_utf8(password)) {
    return std::unexpected(std::string(kAccountPasswordRuleText));
  }
  std::size_t chars = 0;
  // Counts Unicode scalars, not bytes, so "é" as one code point adds 1 though it takes two bytes.
  for (std::string_view rest = password; !rest.empty(); ++chars) {
    rest.remove_prefix(proto::decode_utf8_scalar(rest)->length);
  }
  if (chars < kMinAccountPasswordChars || chars > kMaxAccountPasswordChars) {
    return std::unexpected(std::string(kAccountPasswordRuleText));
  }
  return {};
}

}  // namespace qerno::desktop
