/*
 * Checks password acceptance, salted hashing, the text form of a stored hash, and what happens to
 * a PasswordHash's bytes when it is copied, moved or destroyed. Acceptance is a table of cases run
 * through one parameterized test. The hashing tests fix the salt, either directly or through an
 * injected random source, so a digest can be compared with a known answer. The text tests start
 * from one patterned value and its encoding, then alter the text and decode it again. The last
 * group reads an object's bytes after a move or destruction to see that they were overwritten.
 */
#include "qerno/session/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>

#include "session_test_support.h"

namespace qerno::session {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

struct PasswordCase {
  // GoogleTest uses this as the test's name suffix, so it must be unique in the table and hold no
  // spaces or punctuation.
  std::string name;
  std::string password;
  std::optional<PasswordError::Code> error;  // none: accepted
};

class CheckPasswordTest : public testing::TestWithParam<PasswordCase> {};

TEST_P(CheckPasswordTest, AppliesTheRulesInOrder) {
  const auto& param = GetParam();
  const auto result = check_password(param.password);
  if (param.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), *param.error);
  } else {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on an
    // accepted password.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, param.password);  // returned unchanged
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, CheckPasswordTest,
    testing::Values(
        PasswordCase{"Seven", "abcdefg", PasswordError::TooShort},
        PasswordCase{"Eight", "abcdefgh", std::nullopt},
        PasswordCase{"Max", repeat("a", 128), std::nullopt},
        PasswordCase{"OverMax", repeat("a", 129), PasswordError::TooLong},
        // Characters are scalar values, not bytes.
        PasswordCase{"EightUmlauts", repeat("\u00FC", 8), std::nullopt},
        PasswordCase{"SevenUmlauts", repeat("\u00FC", 7), PasswordError::TooShort},
        PasswordCase{"MaxFourByte", repeat("\U0001F600", 128), std::nullopt},
        PasswordCase{"OverMaxFourByte", repeat("\U0001F600", 129), PasswordError::TooLong},
        // Length is judged before content.
        PasswordCase{"ShortWithTab", "ab\tcd", PasswordError::TooShort},
        PasswordCase{"Tab", "abcd\tefghi", PasswordError::ControlCharacter},
        PasswordCase{"Nul", std::string("abcd\0efghi", 10), PasswordError::ControlCharacter},
        PasswordCase{"Delete",
                     "abcd\x7F"
                     "efghi",
                     PasswordError::ControlCharacter},
        PasswordCase{"NextLine", "abcd\u0085efgh", PasswordError::ControlCharacter},
        PasswordCase{"LastC1", "abcd\u009Fefgh", PasswordError::ControlCharacter},
        PasswordCase{"NoBreakSpace", "abcd\u00A0efgh", std::nullopt},
        PasswordCase{"SpacesKept", "  password  ", std::nullopt}),
    [](const auto& test) { return test.param.name; });

// Copies exactly kPasswordSaltBytes characters without checking the length, so the text must be at
// least that long. "qerno-salt-16byt" is exactly 16.
std::array<std::uint8_t, kPasswordSaltBytes> salt_of(std::string_view text) {
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  std::copy_n(text.begin(), salt.size(), salt.begin());
  return salt;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return session_testing::to_hex(bytes);
}

// Known answers from Debian's reference `argon2` command:
//   printf '<password>' | argon2 qerno-salt-16byt -id -t 2 -k 19456 -p 1 -l 32 -v 13 -r
TEST(HashPasswordTest, MatchesTheReferenceArgon2idImplementation) {
  const auto salt = salt_of("qerno-salt-16byt");
  const PasswordHash ascii = hash_with_salt("correct horse battery", salt);
  EXPECT_EQ(hex(ascii.hash), "d5ecb9a93cb27d5b28c8d6ca63a433cedbcb01c3adda762c3261aa0788783053");
  EXPECT_EQ(ascii.salt, salt);

  // The non-ASCII letters take two bytes each in UTF-8, so this answer also fixes which bytes of
  // the password reach the hash.
  const PasswordHash utf8 = hash_with_salt("Gr\u00FC\u00DFe, J\u00FCrgen!", salt);
  EXPECT_EQ(hex(utf8.hash), "7340e82bc797022a5385d7c58a7ad100b6e6fb90884b3f3bccd87c306d20f092");
}

TEST(HashPasswordTest, FreshSaltsGiveFreshDigestsAndTheSaltReproducesThem) {
  const PasswordHash first = hash_password("correct horse battery");
  const PasswordHash second = hash_password("correct horse battery");
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.hash, second.hash);
  // Compares salt and digest together: the stored salt is all that is needed to get the same value
  // again.
  EXPECT_EQ(hash_with_salt("correct horse battery", first.salt), first);
}

TEST(HashPasswordTest, SaltComesFromTheRandomSource) {
  const auto salt = salt_of("qerno-salt-16byt");
  // The lambda fills the buffer with the fixed salt, so the digest must equal the known answer for
  // the same password. A salt taken from elsewhere would change it.
  const PasswordHash hash = hash_password(
      "correct horse battery",
      [&](std::span<std::uint8_t> out) { std::copy(salt.begin(), salt.end(), out.begin()); });
  EXPECT_EQ(hex(hash.hash), "d5ecb9a93cb27d5b28c8d6ca63a433cedbcb01c3adda762c3261aa0788783053");
}

TEST(HashPasswordTest, SurroundingSpacesArePartOfThePassword) {
  const auto salt = salt_of("qerno-salt-16byt");
  EXPECT_NE(hash_with_salt("  password  ", salt).hash, hash_with_salt("password", salt).hash);
}

class PasswordTextTest : public testing::Test {
 protected:
  // The salt runs from a0 to af and the hash in steps of 7 up to 31 * 7 = 217 (d9), so no byte
  // wraps and a swapped or misplaced byte shows in the text. The text is encoded once here; a test
  // that changes value must encode it again.
  PasswordTextTest() {
    for (std::size_t i = 0; i < kPasswordSaltBytes; ++i) {
      value.salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    for (std::size_t i = 0; i < kPasswordHashBytes; ++i) {
      value.hash[i] = static_cast<std::uint8_t>(i * 7);
    }
    text = encode_password_hash(value);
  }
  PasswordHash value;
  std::string text;
};

// 16 salt bytes and 32 hash bytes at two digits each make 96 characters, the length the refusal
// cases below work around.
TEST_F(PasswordTextTest, IsSaltThenHashInLowerCaseHex) {
  EXPECT_EQ(text,
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
            "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9");
  EXPECT_EQ(decode_password_hash(text), value);
}

TEST_F(PasswordTextTest, ZeroSaltKeepsItsLeadingZeros) {
  value.salt = {};
  const std::string zeros = encode_password_hash(value);
  EXPECT_EQ(zeros.substr(0, 32), std::string(32, '0'));
  EXPECT_EQ(decode_password_hash(zeros), value);
}

TEST_F(PasswordTextTest, AcceptsSurroundingWhiteSpaceAndUpperCase) {
  std::string upper = text;
  for (auto& c : upper) {
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // U+3000 and U+2029 are white space outside ASCII, so trimming that knew only ASCII would fail
  // on the fourth variant.
  for (const std::string& variant :
       {text + "\n", "  " + text + "  ", "\t" + text + "\r\n", "\u3000" + text + "\u2029", upper}) {
    EXPECT_EQ(decode_password_hash(variant), value) << variant;
  }
}

TEST_F(PasswordTextTest, ReadsAPlusSignAndOneDigitAsAByte) {
  std::string plus = text;
  // Replaces two characters with two, so the length stays 96 and only the digit parsing is tested.
  // The first salt byte changes from A0 to 0F.
  plus.replace(0, 2, "+f");
  const auto decoded = decode_password_hash(plus);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->salt[0], 0x0F);
}

TEST_F(PasswordTextTest, RefusesAnythingElseAsCorrupt) {
  std::string middle_space = text;
  // Index 40 lies inside the hash part, so trimming at the ends cannot remove this space.
  middle_space[40] = ' ';
  std::string non_ascii = text;
  non_ascii.replace(0, 2, "\u00E9");  // two bytes, same length
  std::string minus = text;
  minus.replace(0, 2, "-f");
  std::string not_hex = text;
  // Index 95 is the last character, so a decoder that stopped early would miss it.
  not_hex[95] = 'g';
  // Dropping or adding one digit gives 95 or 97 characters. The 96 spaces have the right length
  // before trimming but leave nothing after it.
  for (const std::string& bad : {middle_space, text.substr(1), text + "0", non_ascii, minus,
                                 not_hex, std::string(), std::string(96, ' ')}) {
    const auto decoded = decode_password_hash(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error(), PasswordError::Corrupt);
  }
}

// The digest is the key-exchange password: it is kept like a key.
PasswordHash sample_hash() {
  PasswordHash value;
  // The hash bytes run from 80 to 9f and the salt bytes from 40 to 4f. None is zero, so a later
  // all_zero check cannot pass on bytes that were left alone.
  for (std::size_t i = 0; i < kPasswordHashBytes; ++i) {
    value.hash[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  for (std::size_t i = 0; i < kPasswordSaltBytes; ++i) {
    value.salt[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  return value;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The copy constructor is explicit: PasswordHash(base) compiles, but passing or returning a const
// value by copy does not. With copy assignment ruled out as well, an existing object can take over
// another's digest only by a move.
static_assert(!std::is_convertible_v<const PasswordHash&, PasswordHash>,
              "a digest is copied only when asked for by name");
static_assert(!std::is_copy_assignable_v<PasswordHash>);

TEST(PasswordHashTest, MovingLeavesNoCopyBehind) {
  const PasswordHash expected = sample_hash();
  PasswordHash source = sample_hash();
  PasswordHash moved(std::move(source));
  EXPECT_EQ(moved, expected);
  EXPECT_TRUE(all_zero(source.hash));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(all_zero(source.salt));

  // Move assignment is separate code from move construction, so it gets its own check that the
  // source is cleared.
  PasswordHash assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned, expected);
  EXPECT_TRUE(all_zero(moved.hash));  // NOLINT(bugprone-use-after-move)
}

TEST(PasswordHashTest, DyingOverwritesTheDigest) {
  // The test owns the storage, so its bytes can still be read after the object in it has been
  // destroyed.
  alignas(PasswordHash) std::array<std::uint8_t, sizeof(PasswordHash)> storage{};
  auto* value = new (storage.data()) PasswordHash(sample_hash());
  // The storage starts out zeroed, so without this check the final one would also pass if nothing
  // had been written.
  ASSERT_FALSE(all_zero(storage));
  // Runs the destructor without releasing the storage. The array does not know about the object,
  // so nothing destroys it a second time.
  std::destroy_at(value);
  EXPECT_TRUE(all_zero(storage));
}

TEST(PasswordHashTest, EqualOnlyWhenDigestAndSaltBothMatch) {
  const PasswordHash base = sample_hash();
  EXPECT_EQ(PasswordHash(base), base);
  PasswordHash other_hash(base);
  // Flips one bit in the last hash byte, 9f to 9e, which a comparison that stopped short would
  // miss. The salt case flips one bit in its first byte, 40 to 41.
  other_hash.hash.back() ^= 1;
  EXPECT_FALSE(other_hash == base);
  PasswordHash other_salt(base);
  other_salt.salt.front() ^= 1;
  EXPECT_FALSE(other_salt == base);
}

}  // namespace
}  // namespace qerno::session
