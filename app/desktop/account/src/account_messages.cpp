/*
 * Builds the JSON bodies of account requests and checks the replies before their values are used.
 * Reply parsers accept a record as an object or as an array in fixed field order, read its fields
 * by type, then test what the fields say. Each failed check ends in the same bad-reply error, so
 * callers learn that a reply was unusable but not which field was at fault. parse_issued and
 * parse_session share read_public_account for the shape and check_account for the content, in that
 * order.
 */
#include "qerno/desktop/account_messages.h"

#include "qerno/desktop/account_rules.h"
#include "qerno/desktop/account_settings.h"
#include "qerno/proto/names.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace qerno::desktop {
namespace {

// Sent as "client" in both the sign-in and the sign-up body.
constexpr std::string_view kClientName = "remote";
constexpr std::size_t kUuidBytes = 16;
constexpr std::size_t kVersionByte = 6;
constexpr std::uint8_t kVersionMask = 0x0F;
constexpr std::uint8_t kVersion4 = 0x40;
constexpr std::size_t kVariantByte = 8;
constexpr std::uint8_t kVariantMask = 0x3F;
constexpr std::uint8_t kVariantRfc = 0x80;
// Hyphens go before these bytes: groups of 4, 2, 2, 2 and 6 bytes.
constexpr std::array<std::size_t, 4> kHyphenBeforeByte = {4, 6, 8, 10};

using json = nlohmann::json;

AccountError bad() {
  return AccountError::bad_reply();
}

// One field of a reply record, from an object member or an array element;
// none when it is missing.
const json* record_member(const json& record, std::size_t index, std::string_view name) {
  if (record.is_object()) {
    const auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && index < record.size()) {
    return &record[index];
  }
  return nullptr;
}

// The field, or none when it is missing or of another JSON type than `type`.
const json* record_field(const json& record, std::size_t index, std::string_view name,
                         json::value_t type) {
  const json* field = record_member(record, index, name);
  return field != nullptr && field->type() == type ? field : nullptr;
}

// A record must be an object, or an array of exactly `fields` elements.
bool is_record(const json& value, std::size_t fields) {
  return value.is_object() || (value.is_array() && value.size() == fields);
}

// Copies the text out, so the result does not depend on the lifetime of the record. A number or
// null in the field's place counts as missing.
std::optional<std::string> string_field(const json& record, std::size_t index,
                                        std::string_view name) {
  const json* field = record_field(record, index, name, json::value_t::string);
  if (field == nullptr) {
    return std::nullopt;
  }
  return field->get<std::string>();
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

json sign_in_body(std::string_view username, std::string_view password,
                  std::string_view device_name) {
  json body = json::object();
  body["client"] = kClientName;
  const std::string device = proto::clean_name(device_name);
  // A name that cleans down to nothing leaves the member out instead of sending an empty string.
  if (!device.empty()) {
    body["device"] = device;
  }
  body["password"] = password;
  body["username"] = username;
  return body;
}

json sign_up_body(std::string_view username, std::string_view password,
                  std::string_view request_id) {
  json body = json::object();
  body["acknowledgePending"] = true;
  body["client"] = kClientName;
  body["password"] = password;
  body["requestId"] = request_id;
  body["username"] = username;
  return body;
}

json assertion_body(std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> public_key) {
  json body = json::object();
  body["deviceKey"] = relay::encode_device_key(public_key);
  return body;
}

// The indent of -1 gives one compact line, and the false leaves non-ASCII characters unescaped as
// UTF-8.
std::string write_body(const json& body) {
  // nlohmann keeps object members in a std::map, whose std::string keys
  // compare byte by byte as unsigned values: ascending byte order. Texts that
  // are not UTF-8 cannot come from the page; they are replaced, never thrown.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> new_request_id() {
  // sodium_init may be called again: it returns 1 when the library is already set up, and only a
  // negative result means failure. It has to come before randombytes_buf.
  if (sodium_init() < 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kUuidBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Keeps the low four bits and puts version 4 in the high ones: 0xAB becomes 0x4B. The other bits
  // stay random.
  bytes[kVersionByte] = static_cast<std::uint8_t>((bytes[kVersionByte] & kVersionMask) | kVersion4);
  // Sets the top two bits to 10 and keeps the other six: 0xFF becomes 0xBF, 0x12 becomes 0x92.
  bytes[kVariantByte] =
      static_cast<std::uint8_t>((bytes[kVariantByte] & kVariantMask) | kVariantRfc);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(kRequestIdLen);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The 16 bytes give 32 digits, and the four hyphens bring the text to 36 characters.
    if (std::find(kHyphenBeforeByte.begin(), kHyphenBeforeByte.end(), i) !=
        kHyphenBeforeByte.end()) {
      out += '-';
    }
    // The high half goes first, so 0x4B is written as "4b".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

bool is_session_token(std::string_view token) {
  // The length must match exactly, and the characters allowed are those of the URL-safe base64
  // alphabet without padding.
  return token.size() == kSessionTokenLen && std::all_of(token.begin(), token.end(), is_token_char);
}

// Checks shape only. In an array the order is username, address, state; in an object extra members
// are ignored. The values still have to go through check_account.
std::expected<PublicAccount, AccountError> read_public_account(const json& value) {
  if (!is_record(value, 3)) {
    return std::unexpected(bad());
  }
  auto username = string_field(value, 0, "username");
  auto address = string_field(value, 1, "address");
  auto state = string_field(value, 2, "state");
  if (!username || !address || !state) {
    return std::unexpected(bad());
  }
  return PublicAccount{std::move(*username), std::move(*address), std::move(*state)};
}

std::expected<PublicAccount, AccountError> check_account(PublicAccount account) {
  const auto normal = normalize_username(account.username);
  // The name must already be in normal form, not merely convertible to it: a reply with "Alice"
  // fails because it normalizes to "alice".
  if (!normal || *normal != account.username) {
    return std::unexpected(bad());
  }
  // The address has to be the one derived from the username, so the two cannot disagree further
  // on.
  if (account.address != account_address(account.username)) {
    return std::unexpected(bad());
  }
  return account;
}

std::expected<Issued, AccountError> parse_issued(const json& reply) {
  if (!is_record(reply, 2)) {
    return std::unexpected(bad());
  }
  // Fetched without a type check because the account may itself be an object or an array;
  // read_public_account decides that.
  const json* account_value = record_member(reply, 0, "account");
  auto token = string_field(reply, 1, "token");
  if (account_value == nullptr || !token) {
    return std::unexpected(bad());
  }
  auto account = read_public_account(*account_value);
  if (!account) {
    return std::unexpected(account.error());
  }
  // Tested while token is still in place; it is moved into the result only after the account has
  // passed too.
  if (!is_session_token(*token)) {
    return std::unexpected(bad());
  }
  auto checked = check_account(std::move(*account));
  if (!checked) {
    return std::unexpected(checked.error());
  }
  return Issued{std::move(*checked), std::move(*token)};
}

std::expected<PublicAccount, AccountError> parse_session(const json& reply) {
  // In array form the session reply is a single element holding the account record.
  if (!is_record(reply, 1)) {
    return std::unexpected(bad());
  }
  const json* account_value = record_member(reply, 0, "account");
  if (account_value == nullptr) {
    return std::unexpected(bad());
  }
  auto account = read_public_account(*account_value);
  if (!account) {
    return std::unexpected(account.error());
  }
  return check_account(std::move(*account));
}

std::expected<IssuedAssertion, AccountError> parse_answer(
    const json& reply, std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> public_key) {
  if (!is_record(reply, 1)) {
    return std::unexpected(bad());
  }
  auto assertion = string_field(reply, 0, "assertion");
  if (!assertion) {
    return std::unexpected(bad());
  }
  const auto claims = relay::parse_assertion(*assertion);
  if (!claims) {
    return std::unexpected(bad());
  }
  // An assertion made out for another device key is refused even when it parses, since the caller
  // asked for one bound to public_key.
  if (!std::equal(claims->device_key.begin(), claims->device_key.end(), public_key.begin())) {
    return std::unexpected(bad());
  }
  // The expiry comes from the parsed claims, so it is the one written in the assertion itself.
  return IssuedAssertion{std::move(*assertion), claims->exp};
}

}  // namespace qerno::desktop
