/*
 * Tests the symmetric SPAKE2 exchange from the bottom up: the constant element, the password
 * scalar and the transcript hash each on their own, then whole exchanges. An exchange starts two
 * sides from a password, an identity and a scalar source, passes each side's message to the
 * other's finish and compares the two keys. A message is 33 bytes, the side byte 0x53 and then a
 * 32 byte element, so the checks that call libsodium directly work on the element without that
 * first byte. The last tests hand finish messages it has to refuse.
 */
#include "qerno/session/detail/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "qerno/session/detail/hkdf.h"
#include "session_test_support.h"

namespace qerno::session::detail {
namespace {

using session_testing::bytes_of;
using session_testing::fixed_scalar;
using session_testing::from_hex;
using session_testing::to_hex;

// Both scalars are little-endian and already below the group order: their last bytes, 0x0e and
// 0x01, are under the order's top byte 0x10. Changing either one invalidates the messages and keys
// of every vector below.
constexpr std::string_view kScalar1 =
    "b503249504a6737206a57cdc563c0ccea23f7c3c08dcfa391a32d3dc741e980e";
constexpr std::string_view kScalar2 =
    "6a4b5ca61d9fe9d9c7148596788b519c041694a1dfc9a7877d4368cb56af8801";

std::vector<std::uint8_t> vector_d_identity() {
  // The result is 46 bytes, 30 of text and then 0x00 to 0x0f, so it holds zero bytes and must be
  // handled by length, not as a C string.
  auto identity = bytes_of("qernoremote/v2|code|123456789|");
  for (std::uint8_t b = 0; b < 16; ++b) {
    identity.push_back(b);
  }
  return identity;
}

TEST(Spake2ConstantsTest, SymmetricElementIsAValidPoint) {
  // sodium_init returns 1 when the library was already set up and only a negative value on
  // failure, so comparing with 0 alone would break once something else had initialised it.
  ASSERT_EQ(sodium_init() >= 0, true);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(kSymmetricElement.data()), 1);
}

TEST(Spake2PasswordScalarTest, MatchesTheReferencePackage) {
  EXPECT_EQ(to_hex(password_scalar(bytes_of("password")).bytes()),
            "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507");
  EXPECT_EQ(to_hex(password_scalar(bytes_of("pw")).bytes()),
            "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f");
  // Passwords are raw bytes: this one starts with a zero and ends in bytes that are not valid
  // UTF-8, so cutting at a NUL or converting text would change the result.
  EXPECT_EQ(to_hex(password_scalar(from_hex("0001feff")).bytes()),
            "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04");
}

TEST(Spake2TranscriptTest, HashesBothElementsSmallerFirst) {
  const std::vector<std::uint8_t> x(32, 'X');
  const std::vector<std::uint8_t> y(32, 'Y');
  const std::vector<std::uint8_t> k(32, 'K');
  // The fixed-extent span does not check the length it is given, so each vector must hold
  // kSpakeElementBytes bytes.
  const auto as_element = [](const std::vector<std::uint8_t>& v) {
    return std::span<const std::uint8_t, kSpakeElementBytes>(v.data(), kSpakeElementBytes);
  };
  const std::string expected = "b0b31e4401aae37d91a9a8bf6fbb1298cafc005ff9142e3ffc5b9799fb11128b";
  EXPECT_EQ(to_hex(transcript_key(bytes_of("pw"), bytes_of("idSymmetric"), as_element(x),
                                  as_element(y), as_element(k))
                       .bytes()),
            expected);
  // Each side sees the two elements in opposite order, its own and the peer's. With x and y
  // swapped the hash must stay the same, or the two sides could never agree on a key.
  EXPECT_EQ(to_hex(transcript_key(bytes_of("pw"), bytes_of("idSymmetric"), as_element(y),
                                  as_element(x), as_element(k))
                       .bytes()),
            expected);
}

// All three strings are lowercase hex: the messages have 66 digits, side byte included, and the
// key has 64.
struct ExchangeVector {
  const char* name;
  std::vector<std::uint8_t> password;
  std::vector<std::uint8_t> identity;
  std::string message1;
  std::string message2;
  std::string key;
};

class Spake2ExchangeTest : public testing::TestWithParam<ExchangeVector> {};

TEST_P(Spake2ExchangeTest, BothSidesReproduceTheVector) {
  const auto& v = GetParam();
  auto side1 = Spake2::start(v.password, v.identity, fixed_scalar(kScalar1));
  auto side2 = Spake2::start(v.password, v.identity, fixed_scalar(kScalar2));
  // Stops here if either start failed, since the lines below dereference both results.
  ASSERT_TRUE(side1 && side2);
  EXPECT_EQ(to_hex(side1->message()), v.message1);
  EXPECT_EQ(to_hex(side2->message()), v.message2);

  const auto key1 = side1->finish(side2->message());
  const auto key2 = side2->finish(side1->message());
  ASSERT_TRUE(key1 && key2);
  EXPECT_EQ(to_hex(key1->bytes()), v.key);
  EXPECT_EQ(to_hex(key2->bytes()), v.key);
}

// Vector A covers an empty identity and D a filled one. The name becomes the test's suffix, so it
// must be unique and hold only characters GoogleTest accepts in a name.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Spake2ExchangeTest,
    testing::Values(
        ExchangeVector{"A",
                       bytes_of("password"),
                       {},
                       "5308f692d38c4034ad6e2e1054c469ca1dbe990bcaec4bbd3ad78c7d968eadd0b3",
                       "5329e2d5f9b7a53e609204115c6458921b0bb27419ce82a27679fc5961002897df",
                       "9c4fccaa3f0740615cee6fd10ed5d3a311b91b5bdc65f53e4ea7cb2fe8aa96eb"},
        ExchangeVector{"D", bytes_of("ABCD2345"), vector_d_identity(),
                       "53de08d6263bffcabffdd0963f1bc9d6db6f922ca04e586a6c190787e402ab6f97",
                       "538c9037642cc55aba6c5d01301c883e20f01a213010778e93397df221f280be7f",
                       "2063b78e2b11a33bf093bcdf040d96cd71e0efe1c796403cb5ed567a0d964c6f"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Spake2VectorATest, SharedElementMatches) {
  // K of vector A is x1 * (Y2 - pw*S); check it with libsodium directly, so a
  // transcript fault and a group fault cannot hide each other.
  const auto pw = password_scalar(bytes_of("password"));
  const auto x1 = from_hex(kScalar1);
  // This is message2 of vector A without its leading 0x53.
  const auto y2 = from_hex("29e2d5f9b7a53e609204115c6458921b0bb27419ce82a27679fc5961002897df");
  std::array<std::uint8_t, 32> blind{}, unblinded{}, k{};
  // The noclamp variants use the scalar as it stands. The clamping ones would set and clear bits
  // in it and arrive at a different point.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(blind.data(), pw.data(), kSymmetricElement.data()),
            0);
  ASSERT_EQ(crypto_core_ed25519_sub(unblinded.data(), y2.data(), blind.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k.data(), x1.data(), unblinded.data()), 0);
  EXPECT_EQ(to_hex(k), "136a5f0bd886e4240d75ddd5ec9244f81425b00ffe73bdf521987e0f6ccd8857");
}

TEST(Spake2ExchangeTest, DifferentPasswordsOrIdentitiesGiveDifferentKeys) {
  const auto identity = vector_d_identity();
  auto other_identity = identity;
  // Flips one bit of the last byte, 0x0f to 0x0e, so the smallest change of identity has to show
  // in the key.
  other_identity.back() ^= 1;
  auto a = Spake2::start(bytes_of("ABCD2345"), identity, os_random);
  auto b = Spake2::start(bytes_of("ABCD2346"), identity, os_random);
  auto c = Spake2::start(bytes_of("ABCD2345"), other_identity, os_random);
  auto d = Spake2::start(bytes_of("ABCD2345"), identity, os_random);
  ASSERT_TRUE(a && b && c && d);
  const auto ab = a->finish(b->message());
  const auto ba = b->finish(a->message());
  const auto ac = a->finish(c->message());
  const auto ca = c->finish(a->message());
  const auto ad = a->finish(d->message());
  const auto da = d->finish(a->message());
  // All six calls succeed, even between sides that disagree: finish cannot tell a wrong password
  // or identity, and the mismatch shows only when the keys are compared.
  ASSERT_TRUE(ab && ba && ac && ca && ad && da);
  EXPECT_NE(to_hex(ab->bytes()), to_hex(ba->bytes()));
  EXPECT_NE(to_hex(ac->bytes()), to_hex(ca->bytes()));
  EXPECT_EQ(to_hex(ad->bytes()), to_hex(da->bytes()));
}

// Peer messages that must be refused.
std::vector<std::uint8_t> with_side(std::string_view element_hex, std::uint8_t side = 0x53) {
  auto message = from_hex(element_hex);
  message.insert(message.begin(), side);
  return message;
}

TEST(Spake2FinishTest, RefusesMalformedMessages) {
  auto side = Spake2::start(bytes_of("ABCD2345"), vector_d_identity(), fixed_scalar(kScalar1));
  auto peer = Spake2::start(bytes_of("ABCD2345"), vector_d_identity(), fixed_scalar(kScalar2));
  ASSERT_TRUE(side && peer);
  const std::vector<std::uint8_t> good(peer->message().begin(), peer->message().end());
  // Proves that this side accepts the untouched message, so the refusals below come from what was
  // changed and not from the side itself. It also relies on finish being callable again on the
  // same object.
  ASSERT_TRUE(side->finish(good));

  // A point of mixed order: the base point plus the point of order 2.
  std::array<std::uint8_t, 32> mixed{};
  const auto base = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  const auto order2 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The addition takes any points on the curve, whatever their order, so it can build a point
  // outside the prime-order subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), base.data(), order2.data()), 0);

  // Elements are little-endian and the field prime p starts with byte 0xed, so the entry starting
  // 0xec is p - 1 and the one starting 0xee is p + 1, which reduces to 1, the identity's y.
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),  // 32 bytes
      [&] {
        auto m = good;
        m.push_back(0);
        return m;
      }(),  // 34 bytes
      [&] {
        // Only the side byte changes here and the element stays good, so nothing but the check of
        // that byte can refuse it.
        auto m = good;
        m[0] = 0x41;
        return m;
      }(),  // side A
      [&] {
        auto m = good;
        m[0] = 0x42;
        return m;
      }(),  // side B
      // identity, the point of order 2, and the identity spelled as p + 1
      with_side("0100000000000000000000000000000000000000000000000000000000000000"),
      with_side("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      with_side("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      with_side(to_hex(mixed)),
  };
  // A y coordinate with no point on the curve.
  for (std::uint8_t y = 2;; ++y) {
    auto element = std::vector<std::uint8_t>(32, 0);
    element[0] = y;
    std::array<std::uint8_t, 32> scratch{};
    // The base point is known to be good, so a failed addition means that this y has no point. The
    // loop ends at the first such y.
    if (crypto_core_ed25519_add(scratch.data(), element.data(), base.data()) != 0) {
      bad.push_back(with_side(to_hex(element)));
      break;
    }
  }
  for (const auto& message : bad) {
    EXPECT_FALSE(side->finish(message)) << to_hex(message);
  }
}

TEST(Spake2FinishTest, ARightGuessBlindedToTheIdentityIsRefused) {
  // The second oracle of the sign-in: a message of exactly pw*S makes
  // Y - pw*S the identity, which libsodium refuses, only when pw is right.
  // The sign-in must therefore count such a failure as a wrong secret.
  auto side = Spake2::start(bytes_of("ABCD2345"), {}, os_random);
  ASSERT_TRUE(side);
  const auto guess = [](std::string_view code) {
    const auto pw = password_scalar(bytes_of(code));
    std::array<std::uint8_t, 32> blind{};
    // EXPECT is needed because the lambda returns a value, and a fatal ASSERT only compiles in a
    // function returning void.
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(blind.data(), pw.data(), kSymmetricElement.data()),
              0);
    return with_side(to_hex(blind));
  };
  EXPECT_FALSE(side->finish(guess("ABCD2345")));
  // With the wrong code the subtraction leaves a multiple of S that is not the identity, so finish
  // goes on to give a key.
  EXPECT_TRUE(side->finish(guess("ABCD2346")));
}

}  // namespace
}  // namespace qerno::session::detail
