// The account service's request bodies and reply records, and the checks a
// reply must pass before it is used. Bodies are JSON objects whose members
// the writer keeps in ascending byte order of their keys, so one body is
// always written to the same bytes. Pure functions (new_request_id draws from
// the operating system's random source); safe from any thread.
#pragma once

#include "qerno/desktop/account_error.h"
#include "qerno/relay/assertion.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qerno::desktop {

// Length of a session token: 43 base64url characters carry 32 bytes.
inline constexpr std::size_t kSessionTokenLen = 43;
// Length of a request id's text form.
inline constexpr std::size_t kRequestIdLen = 36;

// The account as the service shows it.
struct PublicAccount {
  std::string username;
  std::string address;
  std::string state;  // required, never looked at
  bool operator==(const PublicAccount&) const = default;
};

// The answer to sign-in and sign-up: the account and the session's token.
struct Issued {
  PublicAccount account;
  std::string token;
  bool operator==(const Issued&) const = default;
};

// An assertion obtained for this device: the text exactly as received and its
// `exp` claim (Unix seconds).
struct IssuedAssertion {
  std::string token;
  std::uint64_t expires = 0;
  bool operator==(const IssuedAssertion&) const = default;
};

// Request bodies. The sign-in body leaves `device` out when the cleaned
// device name is empty.
nlohmann::json sign_in_body(std::string_view username, std::string_view password,
                            std::string_view device_name);
nlohmann::json sign_up_body(std::string_view username, std::string_view password,
                            std::string_view request_id);
nlohmann::json assertion_body(
    std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> public_key);

// The compact text of a body: no blanks, members in key order, non-ASCII as
// UTF-8, standard escapes. Byte-identical for equal values.
std::string write_body(const nlohmann::json& body);

// A fresh random UUID version 4 in lower-case text form, or none when the
// random source fails (then no sign-up may be sent).
std::optional<std::string> new_request_id();

// True for a token of exactly 43 characters of the base64url alphabet.
bool is_session_token(std::string_view token);

// Reply records: from an object (members by name, others ignored) or from an
// array holding exactly the fields in order. A missing member or one of the
// wrong type is BadReply.
std::expected<PublicAccount, AccountError> read_public_account(const nlohmann::json& value);

// The sign-in / sign-up answer with a well-formed token and a checked account.
std::expected<Issued, AccountError> parse_issued(const nlohmann::json& reply);

// The account's name must already be in normal form and its address must be
// the name, "@" and the account mail domain, byte for byte.
std::expected<PublicAccount, AccountError> check_account(PublicAccount account);

// The session-check answer ({account}), its account checked.
std::expected<PublicAccount, AccountError> parse_session(const nlohmann::json& reply);

// The assertion answer ({assertion}): the assertion must pass the assertion
// reader and name `public_key`. Its signature is not verified here.
std::expected<IssuedAssertion, AccountError> parse_answer(
    const nlohmann::json& reply,
    std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> public_key);

}  // namespace qerno::desktop
