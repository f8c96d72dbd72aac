#include "qerno/relay/assertion.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace qerno::relay {
namespace {

constexpr char kAssertionSeparator = '.';
constexpr std::string_view kAudience = "qernoremote";
constexpr std::size_t kSubBytes = 36;
constexpr std::array<std::size_t, 4> kSubHyphenAt = {8, 13, 18, 23};
constexpr std::size_t kMinNameBytes = 1;
constexpr std::size_t kMaxNameBytes = 32;
constexpr std::uint64_t kClaimsVersion = 1;
// nlohmann's lexer skips a UTF-8 byte order mark at the start and takes a
// NUL byte for the end of the input, so "{...}\0anything" would pass. Neither
// can appear in JSON text (a raw NUL is not even allowed inside a string), so
// both are refused before the parse.
constexpr std::array<std::uint8_t, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};
constexpr std::uint8_t kNulByte = 0;

// The claim fields in their declaration order; the index is the bit in
// ClaimsReader::seen_.
enum Field : std::uint8_t { kV, kAud, kSub, kName, kDk, kIat, kExp, kFieldCount, kNoField };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"v",  "aud", "sub", "name",
                                                                   "dk", "iat", "exp"};

struct RawClaims {
  std::uint64_t v = 0;
  std::string aud;
  std::string sub;
  std::string name;
  std::string dk;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
};

// A nlohmann-json SAX handler that reads one object of claims strictly:
// nlohmann's own DOM parser keeps the last of a repeated key and follows
// nesting as deep as memory allows, so the checks it skips are done here.
// Returning false from any callback stops the parse at once.
class ClaimsReader {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return scalar_allowed(); }
  bool boolean(bool) { return scalar_allowed(); }
  // Only negative integers arrive here; no claim may be negative.
  bool number_integer(number_integer_t) { return scalar_allowed(); }
  bool number_unsigned(number_unsigned_t value) {
    if (!at_claim()) {
      return scalar_allowed();
    }
    switch (take_field()) {
      case kV:
        if (value > std::numeric_limits<std::uint8_t>::max()) {
          return false;
        }
        claims_.v = value;
        return true;
      case kIat:
        claims_.iat = value;
        return true;
      case kExp:
        claims_.exp = value;
        return true;
      default:
        return false;
    }
  }
  // Fractions, exponents and integers too large for 64 bits all land here.
  bool number_float(number_float_t, const string_t&) { return scalar_allowed(); }
  bool string(string_t& value) {
    if (!at_claim()) {
      return scalar_allowed();
    }
    switch (take_field()) {
      case kAud:
        claims_.aud = std::move(value);
        return true;
      case kSub:
        claims_.sub = std::move(value);
        return true;
      case kName:
        claims_.name = std::move(value);
        return true;
      case kDk:
        claims_.dk = std::move(value);
        return true;
      default:
        return false;
    }
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    // The top-level value must be an object.
    return depth_ > 0 && enter();
  }
  bool end_array() { return leave(); }

  bool key(string_t& name) {
    if (depth_ != 1) {
      return true;
    }
    pending_ = kNoField;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (name == kFieldNames[i]) {
        if ((seen_ & (1U << i)) != 0) {
          return false;  // a field given twice
        }
        seen_ |= 1U << i;
        pending_ = static_cast<Field>(i);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

  bool complete() const { return seen_ == (1U << kFieldCount) - 1; }
  RawClaims& claims() { return claims_; }

 private:
  bool at_claim() const { return depth_ == 1 && pending_ != kNoField; }
  Field take_field() { return std::exchange(pending_, kNoField); }

  // A scalar is fine inside skipped values; as a claim's value it has the
  // wrong type, and at the top level it is not the object we need.
  bool scalar_allowed() const { return depth_ > 0 && !at_claim(); }

  bool enter() {
    if (at_claim()) {
      return false;  // an object or array where a claim's scalar belongs
    }
    if (depth_ == 0 && entered_top_) {
      return false;
    }
    if (depth_ >= kMaxClaimsDepth) {
      return false;
    }
    ++depth_;
    entered_top_ = true;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  RawClaims claims_;
  std::size_t depth_ = 0;
  bool entered_top_ = false;
  std::uint32_t seen_ = 0;
  Field pending_ = kNoField;
};

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_uuid_text(std::string_view sub) {
  if (sub.size() != kSubBytes) {
    return false;
  }
  for (std::size_t i = 0; i < sub.size(); ++i) {
    const bool hyphen_place =
        std::find(kSubHyphenAt.begin(), kSubHyphenAt.end(), i) != kSubHyphenAt.end();
    if (hyphen_place ? sub[i] != '-' : !is_lower_hex(sub[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string AssertionError::message() const {
  switch (kind_) {
    case Kind::Invalid:
      return "the account assertion is not valid";
    case Kind::WrongAudience:
      return "the account assertion is for another audience";
  }
  return "the account assertion is not valid";
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  // Four characters carry three bytes; a shorter last group carries fewer.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t out_len = 0;
  // With no end pointer, libsodium fails unless it consumed the whole text;
  // the no-padding variant refuses '=' and a non-canonical last character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

std::string encode_device_key(std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> key) {
  std::array<char, kDeviceKeyTextBytes + 1> text{};  // libsodium writes a terminator
  sodium_bin2base64(text.data(), text.size(), key.data(), key.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(text.data(), kDeviceKeyTextBytes);
}

std::optional<proto::DevicePublicKey> decode_device_key(std::string_view text) {
  if (text.size() != kDeviceKeyTextBytes) {
    return std::nullopt;
  }
  const auto bytes = decode_base64url(text);
  if (!bytes || bytes->size() != proto::kDevicePublicKeyBytes) {
    return std::nullopt;
  }
  proto::DevicePublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The strict decoder already refuses every other spelling; the round trip
  // keeps that promise even if the decoder were ever relaxed.
  if (encode_device_key(key) != text) {
    return std::nullopt;
  }
  return key;
}

std::expected<AssertionClaims, AssertionError> check_claims(std::span<const std::uint8_t> payload) {
  if (payload.size() >= kByteOrderMark.size() &&
      std::equal(kByteOrderMark.begin(), kByteOrderMark.end(), payload.begin())) {
    return std::unexpected(AssertionError::invalid());
  }
  if (std::find(payload.begin(), payload.end(), kNulByte) != payload.end()) {
    return std::unexpected(AssertionError::invalid());
  }
  ClaimsReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(payload.begin(), payload.end(), &reader,
                                       nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.complete()) {
    return std::unexpected(AssertionError::invalid());
  }
  RawClaims& raw = reader.claims();
  if (raw.v != kClaimsVersion) {
    return std::unexpected(AssertionError::invalid());
  }
  if (!is_uuid_text(raw.sub)) {
    return std::unexpected(AssertionError::invalid());
  }
  if (raw.name.size() < kMinNameBytes || raw.name.size() > kMaxNameBytes) {
    return std::unexpected(AssertionError::invalid());
  }
  if (raw.exp < raw.iat) {
    return std::unexpected(AssertionError::invalid());
  }
  if (raw.aud != kAudience) {
    return std::unexpected(AssertionError::wrong_audience());
  }
  const auto key = decode_device_key(raw.dk);
  if (!key) {
    return std::unexpected(AssertionError::invalid());
  }
  return AssertionClaims{
      .sub = std::move(raw.sub),
      .name = std::move(raw.name),
      .device_key = *key,
      .iat = raw.iat,
      .exp = raw.exp,
  };
}

std::expected<AssertionClaims, AssertionError> parse_assertion(std::string_view text) {
  if (text.size() > kMaxAssertionBytes) {
    return std::unexpected(AssertionError::invalid());
  }
  const std::size_t dot = text.find(kAssertionSeparator);
  if (dot == std::string_view::npos) {
    return std::unexpected(AssertionError::invalid());
  }
  const auto payload = decode_base64url(text.substr(0, dot));
  if (!payload) {
    return std::unexpected(AssertionError::invalid());
  }
  const auto signature = decode_base64url(text.substr(dot + 1));
  if (!signature || signature->size() != kAssertionSignatureBytes) {
    return std::unexpected(AssertionError::invalid());
  }
  return check_claims(*payload);
}

}  // namespace qerno::relay
