#include "qerno/desktop/account_rules.h"

#include "qerno/desktop/account_settings.h"
#include "qerno/proto/utf8.h"

namespace qerno::desktop {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}

bool is_name_char(char c) {
  return is_lower_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // From the front: skip scalars while they are white space.
  while (!text.empty()) {
    const auto first = proto::decode_utf8_scalar(text);
    if (!first || !is_white_space(first->value)) {
      break;
    }
    text.remove_prefix(first->length);
  }
  // From the back: a scalar ends where the next one begins; find the start of
  // the last one by stepping over continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < proto::kMaxUtf8Bytes &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto last = proto::decode_utf8_scalar(text.substr(start));
    if (!last || start + last->length != text.size() || !is_white_space(last->value)) {
      break;
    }
    text.remove_suffix(last->length);
  }
  return text;
}

std::expected<std::string, std::string> normalize_username(std::string_view input) {
  std::string_view name = trim_white_space(input);
  const std::string suffix = std::string("@").append(account_mail_domain);
  if (name.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  }
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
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
  if (password.size() > kMaxAccountPasswordBytes || !proto::is_valid_utf8(password)) {
    return std::unexpected(std::string(kAccountPasswordRuleText));
  }
  std::size_t chars = 0;
  for (std::string_view rest = password; !rest.empty(); ++chars) {
    rest.remove_prefix(proto::decode_utf8_scalar(rest)->length);
  }
  if (chars < kMinAccountPasswordChars || chars > kMaxAccountPasswordChars) {
    return std::unexpected(std::string(kAccountPasswordRuleText));
  }
  return {};
}

}  // namespace qerno::desktop
