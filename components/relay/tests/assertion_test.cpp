/*
 * Checks parse_assertion against a table of texts made by altering a valid assertion, and checks
 * the text form of device keys. A Claim holds the pieces of the JSON object; text() encodes the
 * object and joins it to a signature part with a full stop. with() applies a change to a fresh
 * Claim, and outcome_of() folds the parser's result into the three outcomes that the table names.
 * The signature part is just 64 equal bytes, so these tests cover its form and not whether it
 * verifies.
 */
#include "qerno/relay/assertion.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

namespace qerno::relay {
namespace {

// The unpadded URL-safe form. The length macro counts the closing NUL, which the encoder also
// writes, so the buffer starts one longer than the text: 64 bytes need 87, of which 86 are kept.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// The padded URL-safe form; refused by the reader when it holds padding.
std::string b64_padded(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE);
  out.resize(out.size() - 1);  // the terminator
  // Lengths divisible by 3 encode without any '=', and a padding case built from one would test
  // nothing. 64 bytes leave one over and end in "==".
  if (out.back() != '=') {
    ADD_FAILURE() << "no padding in the encoding of " << bytes.size() << " bytes";
  }
  return out;
}

// 64 bytes are 512 bits: 85 characters carry 510 and the 86th the last 2, leaving 4 unused bits
// that must be zero. The non-canonical case ends in 'B', value 1, which sets one of them.
const std::string kSig64 = b64(std::string(64, '\x5a'));
// 32 bytes are 256 bits: 42 characters carry 252 and the 43rd the last 4, leaving 2 unused bits.
// Putting 'B' at the end sets one of those and leaves the key bits as they are.
const std::string kDkZero(43, 'A');
const std::string kSub = "0123abcd-4567-89ef-0123-456789abcdef";

struct Claim {
  std::string v = "1";
  std::string aud = R"("qernoremote")";
  std::string sub = "\"" + kSub + "\"";
  std::string name = R"("Ada")";
  std::string dk = "\"" + kDkZero + "\"";
  std::string iat = "1700000000";
  std::string exp = "1700003600";
  std::string extra;  // appended inside the object, starting with a comma

  std::string json() const {
    return R"({"v":)" + v + R"(,"aud":)" + aud + R"(,"sub":)" + sub + R"(,"name":)" + name +
           R"(,"dk":)" + dk + R"(,"iat":)" + iat + R"(,"exp":)" + exp + extra + "}";
  }
  std::string text() const { return b64(json()) + "." + kSig64; }
};

// `change` gets its own Claim, so no case sees the edits of another.
template <typename F>
std::string with(F change) {
  Claim c;
  change(c);
  return c.text();
}

// Arrays inside one another, the innermost empty. The claim object around them counts as a level
// too, so nested(127) reaches depth 128 and nested(128) reaches 129.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A valid assertion padded with an ignored claim to exactly `length` bytes.
std::string valid_of_length(std::size_t length) {
  Claim c;
  c.extra = R"(,"pad":"")";
  const std::size_t base = c.text().size();
  // Each 3 JSON bytes add 4 base64 characters; pick the pad that lands on
  // the length, then top up with whitespace before the closing brace.
  for (std::size_t pad = 0; pad < length; ++pad) {
    for (std::size_t spaces = 0; spaces < 3; ++spaces) {
      Claim t;
      t.extra = R"(,"pad":")" + std::string(pad, 'x') + "\"" + std::string(spaces, ' ');
      // The full stop and the signature take 87 characters. A length of 1023 leaves 936 for the
      // payload, which is 702 JSON bytes; 1025 leaves 938, which is 703.
      if (t.text().size() == length) {
        return t.text();
      }
    }
  }
  // The empty text returned below would itself be refused, so without this failure the 1025-byte
  // case could pass for the wrong reason.
  ADD_FAILURE() << "no padding reaches " << length << " from " << base;
  return {};
}

enum class Outcome { Ok, Invalid, WrongAudience };

struct Case {
  const char* what;
  std::string text;
  Outcome outcome;
};

// Limits are tested from both sides: names of 32 and 33 bytes, nesting of 128 and 129, exp equal
// to iat and one less, and the largest 64-bit number and the one after it.
std::vector<Case> cases() {
  const std::string payload = b64(Claim{}.json());
  return {
      {"valid", Claim{}.text(), Outcome::Ok},
      // With an 86-character signature part no 1024-byte text is valid
      // base64url, so 1023 bytes is the longest assertion that can pass.
      {"1023 bytes", valid_of_length(1023), Outcome::Ok},
      {"1025 bytes, otherwise valid", valid_of_length(1025), Outcome::Invalid},
      {"no full stop", payload, Outcome::Invalid},
      {"two full stops", payload + "." + kSig64 + ".", Outcome::Invalid},
      {"padding in payload", b64_padded(Claim{}.json()) + "." + kSig64, Outcome::Invalid},
      {"padding in signature", payload + "." + b64_padded(std::string(64, 'x')), Outcome::Invalid},
      {"signature of 63 bytes", payload + "." + b64(std::string(63, 'x')), Outcome::Invalid},
      {"signature of 65 bytes", payload + "." + b64(std::string(65, 'x')), Outcome::Invalid},
      {"signature with non-canonical last char", payload + "." + kSig64.substr(0, 85) + "B",
       Outcome::Invalid},
      {"standard alphabet", b64(Claim{}.json()) + "." + std::string(85, '+') + "A",
       Outcome::Invalid},
      {"empty", "", Outcome::Invalid},
      {"payload not JSON", b64("hello") + "." + kSig64, Outcome::Invalid},
      {"extra key", with([](Claim& c) { c.extra = R"(,"email":"ada@example.com")"; }), Outcome::Ok},
      {"extra key repeated", with([](Claim& c) { c.extra = R"(,"x":1,"x":[true,null])"; }),
       Outcome::Ok},
      {"v twice", with([](Claim& c) { c.extra = R"(,"v":1)"; }), Outcome::Invalid},
      {"name twice via escape", with([](Claim& c) { c.extra = R"(,"n\u0061me":"Bob")"; }),
       Outcome::Invalid},
      {"missing field", b64(R"({"v":1,"aud":"qernoremote"})") + "." + kSig64, Outcome::Invalid},
      {"not an object", b64(R"([1,2])") + "." + kSig64, Outcome::Invalid},
      {"trailing value", b64(Claim{}.json() + "{}") + "." + kSig64, Outcome::Invalid},
      {"white space around", b64(" \n" + Claim{}.json() + "\t ") + "." + kSig64, Outcome::Ok},
      {"byte order mark before the object", b64("\xef\xbb\xbf" + Claim{}.json()) + "." + kSig64,
       Outcome::Invalid},
      {"NUL byte and more after the object",
       b64(Claim{}.json() + std::string(1, '\0') + "junk") + "." + kSig64, Outcome::Invalid},
      {"nesting 128 deep in a skipped value",
       with([](Claim& c) { c.extra = ",\"deep\":" + nested(127); }), Outcome::Ok},
      {"nesting 129 deep", with([](Claim& c) { c.extra = ",\"deep\":" + nested(128); }),
       Outcome::Invalid},
      {"v = 2", with([](Claim& c) { c.v = "2"; }), Outcome::Invalid},
      {"v = 256", with([](Claim& c) { c.v = "256"; }), Outcome::Invalid},
      {"v = 1.0", with([](Claim& c) { c.v = "1.0"; }), Outcome::Invalid},
      {"v = 1e0", with([](Claim& c) { c.v = "1e0"; }), Outcome::Invalid},
      {"v as text", with([](Claim& c) { c.v = R"("1")"; }), Outcome::Invalid},
      {"v = -1", with([](Claim& c) { c.v = "-1"; }), Outcome::Invalid},
      {"sub as object", with([](Claim& c) { c.sub = "{}"; }), Outcome::Invalid},
      {"sub upper case",
       with([](Claim& c) { c.sub = R"("0123ABCD-4567-89ef-0123-456789abcdef")"; }),
       Outcome::Invalid},
      {"sub 35 chars", with([](Claim& c) { c.sub = R"("0123abcd-4567-89ef-0123-456789abcde")"; }),
       Outcome::Invalid},
      {"sub 37 chars", with([](Claim& c) { c.sub = R"("0123abcd-4567-89ef-0123-456789abcdef0")"; }),
       Outcome::Invalid},
      {"sub hyphen misplaced",
       with([](Claim& c) { c.sub = R"("0123abc-d4567-89ef-0123-456789abcdef")"; }),
       Outcome::Invalid},
      {"name empty", with([](Claim& c) { c.name = R"("")"; }), Outcome::Invalid},
      {"name 33 bytes", with([](Claim& c) { c.name = "\"" + std::string(33, 'n') + "\""; }),
       Outcome::Invalid},
      {"name 32 bytes of two-byte chars", with([](Claim& c) {
         // U+00E9 takes two bytes in UTF-8, so 16 of them make exactly the 32 bytes that still
         // pass.
         std::string n;
         for (int i = 0; i < 16; ++i) {
           n += "\xc3\xa9";
         }
         c.name = "\"" + n + "\"";
       }),
       Outcome::Ok},
      {"exp equal to iat", with([](Claim& c) { c.exp = c.iat; }), Outcome::Ok},
      {"exp one less than iat", with([](Claim& c) { c.exp = "1699999999"; }), Outcome::Invalid},
      {"iat negative", with([](Claim& c) { c.iat = "-1"; }), Outcome::Invalid},
      {"iat and exp at u64 max", with([](Claim& c) { c.iat = c.exp = "18446744073709551615"; }),
       Outcome::Ok},
      {"exp beyond u64", with([](Claim& c) { c.exp = "18446744073709551616"; }), Outcome::Invalid},
      {"aud one letter off", with([](Claim& c) { c.aud = R"("qernoremotf")"; }),
       Outcome::WrongAudience},
      {"aud off and name empty", with([](Claim& c) {
         // Two faults at once pin down which one is reported: an empty name outranks the wrong
         // audience.
         c.aud = R"("qernoremotf")";
         c.name = R"("")";
       }),
       Outcome::Invalid},
      {"aud off and dk bad", with([](Claim& c) {
         // Here it is the other way round: the wrong audience outranks a device key that cannot be
         // decoded.
         c.aud = R"("qernoremotf")";
         c.dk = R"("x")";
       }),
       Outcome::WrongAudience},
      {"dk non-zero unused bits",
       with([](Claim& c) { c.dk = "\"" + kDkZero.substr(0, 42) + "B\""; }), Outcome::Invalid},
      {"dk 44 chars", with([](Claim& c) { c.dk = "\"" + kDkZero + "A\""; }), Outcome::Invalid},
      {"dk with padding", with([](Claim& c) { c.dk = "\"" + kDkZero.substr(0, 42) + "=\""; }),
       Outcome::Invalid},
  };
}

Outcome outcome_of(const std::expected<AssertionClaims, AssertionError>& result) {
  if (result) {
    return Outcome::Ok;
  }
  // Error kinds other than WrongAudience all count as Invalid, so the table does not tell them
  // apart.
  return result.error().kind() == AssertionError::Kind::WrongAudience ? Outcome::WrongAudience
                                                                      : Outcome::Invalid;
}

TEST(ParseAssertion, CasesTable) {
  // Every case runs and reports on its own; one failure does not hide the rest.
  for (const Case& c : cases()) {
    EXPECT_EQ(outcome_of(parse_assertion(c.text)), c.outcome) << c.what;
  }
}

// Proves that the length does the refusing: the payload taken alone decodes and passes
// check_claims, yet the whole text is refused. Without those two checks, a mistake in the padding
// would give the same result.
TEST(ParseAssertion, LengthAloneRefusesTheLongText) {
  const std::string text = valid_of_length(1025);
  ASSERT_EQ(text.size(), 1025U);
  const auto payload = decode_base64url(text.substr(0, text.find('.')));
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(check_claims(*payload).has_value());
  EXPECT_FALSE(parse_assertion(text).has_value());
}

TEST(ParseAssertion, KeepsTheClaims) {
  Claim c;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Runs 1, 8, 15 up to 218, all different and below 256, so swapped or lost bytes would show in
    // the comparison.
    key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  c.dk = "\"" + encode_device_key(key) + "\"";
  const auto result = parse_assertion(c.text());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->sub, kSub);
  EXPECT_EQ(result->name, "Ada");
  EXPECT_EQ(result->device_key, key);
  EXPECT_EQ(result->iat, 1700000000U);
  EXPECT_EQ(result->exp, 1700003600U);
}

// Ties kDkZero, which the table uses as its valid dk, to what the encoder really writes.
TEST(DeviceKeyText, ZeroKeyIsFortyThreeLettersA) {
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(encode_device_key(zero), kDkZero);
}

TEST(DeviceKeyText, RoundTripsAndRefusesOtherSpellings) {
  std::array<std::uint8_t, 32> key{};
  // With all bits set, the first 42 characters have value 63, '_' in the URL-safe alphabet. The
  // last carries four ones and two unused zeros, 111100 or 60, which is '8'; '9' is 61 and sets an
  // unused bit.
  key.fill(0xff);
  const std::string text = encode_device_key(key);
  EXPECT_EQ(text, std::string(42, '_') + "8");
  EXPECT_EQ(decode_device_key(text), key);
  EXPECT_FALSE(decode_device_key(std::string(42, '_') + "9"));  // unused bits set
  EXPECT_FALSE(decode_device_key(std::string(42, '/') + "8"));  // standard alphabet
  EXPECT_FALSE(decode_device_key(text.substr(0, 42)));
  EXPECT_FALSE(decode_device_key(text + "="));
}

}  // namespace
}  // namespace qerno::relay
