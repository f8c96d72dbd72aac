// Property checks over many generated messages of every type: what the
// encoder writes, the decoder reads back equal; every cut-short envelope and
// every envelope with a byte too many is refused as UnexpectedEnd.
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "qerno/proto/envelope.h"
#include "qerno/proto/utf8.h"

namespace qerno::proto {
namespace {

constexpr int kMessagesPerType = 400;
// A fixed seed makes a failing round come back on the next run. The standard leaves the algorithm
// of uniform_int_distribution open, so another standard library may generate other messages.
constexpr std::uint32_t kSeed = 20240611;

// Draws random messages from one engine. As every draw advances it, adding, removing or reordering
// a draw changes the messages generated afterwards, even with the same seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  template <class Int>
  Int number() {
    // Favour small values and the edges, where varint lengths change.
    switch (pick(4)) {
      case 0:
        return static_cast<Int>(pick(200));
      case 1:
        return std::numeric_limits<Int>::max() - static_cast<Int>(pick(3));
      case 2:
        return std::numeric_limits<Int>::min() + static_cast<Int>(pick(3));
      default:
        // Draws 64 bits and keeps the low ones that fit Int, so the whole range of a narrower type
        // is reachable, negative values included.
        return static_cast<Int>(std::uniform_int_distribution<std::uint64_t>()(rng_));
    }
  }
  bool flag() { return pick(2) == 1; }
  // Gives 0 to n - 1. n must not be 0: n - 1 would wrap to 4294967295 and the result could be any
  // 32-bit number.
  std::uint32_t pick(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }

  char32_t scalar() {
    // Holds the last code point of each UTF-8 length (U+007F, U+07FF, U+FFFF, U+10FFFF), and a
    // zero character, which would cut the text short wherever it was handled as a C string.
    static constexpr char32_t kSamples[] = {U'a',      U'\u00E9', U'\u20AC', U'\U0001F600', U'\0',
                                            U'\u007F', U'\u07FF', U'\uFFFF', U'\U0010FFFF'};
    if (flag()) {
      return kSamples[pick(std::size(kSamples))];
    }
    char32_t c = 0;
    // The range covers 0 to 0x10FFFF, surrogates included; those are no scalar values, so they are
    // drawn again.
    do {
      c = pick(0x110000);
    } while (!is_scalar_value(c));
    return c;
  }
  std::string text() {
    std::string out;
    const auto n = pick(12);
    for (std::uint32_t i = 0; i < n; ++i) {
      append_utf8(out, scalar());
    }
    return out;
  }
  std::vector<std::uint8_t> bytes(std::uint32_t max) {
    // The + 1 makes max itself a possible length and keeps pick away from 0, so bytes(80) gives 0
    // to 80 bytes.
    std::vector<std::uint8_t> out(pick(max + 1));
    for (auto& b : out) {
      b = static_cast<std::uint8_t>(pick(256));
    }
    return out;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    for (auto& b : out) {
      b = static_cast<std::uint8_t>(pick(256));
    }
    return out;
  }
  // Expects the enumerators to run from 0 to count - 1 without gaps. With a count that is too
  // small, the last ones are silently never tested.
  template <class Enum>
  Enum enumerated(std::uint32_t count) {
    return static_cast<Enum>(pick(count));
  }

  InputEvent input() {
    switch (pick(5)) {
      case 0:
        return MoveInput{number<std::uint16_t>(), number<std::uint16_t>()};
      case 1:
        return ButtonInput{enumerated<MouseButton>(3), flag()};
      case 2:
        return ScrollInput{number<std::int32_t>(), number<std::int32_t>()};
      case 3: {
        KeyValue key = scalar();
        if (flag()) {
          NamedKey named{enumerated<NamedKeyCode>(kNamedKeyCount), 0};
          // Only F gets a function number, which may be any byte value; the other named keys keep
          // 0.
          if (named.code == NamedKeyCode::F) {
            named.function_number = number<std::uint8_t>();
          }
          key = named;
        }
        return KeyInput{key, flag()};
      }
      default:
        return TextInput{text()};
    }
  }

  PeerMessage peer_message() {
    // The number passed to pick must equal the number of cases, default included: 0 to 9 have
    // their own and 10 falls to default. A new message type needs both a case and a higher number,
    // or it is never generated. The other switches work the same way.
    switch (pick(11)) {
      case 0:
        return peer::Confirm{enumerated<Role>(2)};
      case 1: {
        HostInfo info{text(), text(), {}, number<std::uint32_t>()};
        for (auto n = pick(4); n > 0; --n) {
          info.monitors.push_back(
              MonitorInfo{text(), number<std::uint32_t>(), number<std::uint32_t>(), flag()});
        }
        return peer::Info{info};
      }
      case 2: {
        EncodedFrame frame{
            number<std::uint64_t>(), number<std::uint32_t>(), number<std::uint32_t>(), flag(), {}};
        // At most four tiles of up to 200 bytes each. check_round_trip decodes every prefix of the
        // envelope, so larger frames would slow the test quickly.
        for (auto n = pick(5); n > 0; --n) {
          frame.tiles.push_back(Tile{number<std::uint32_t>(), number<std::uint32_t>(),
                                     number<std::uint32_t>(), number<std::uint32_t>(), bytes(200)});
        }
        return peer::Frame{frame};
      }
      case 3:
        return peer::Ack{number<std::uint64_t>()};
      case 4:
        return peer::KeyframeRequest{};
      case 5:
        return peer::SelectMonitor{number<std::uint32_t>()};
      case 6:
        return peer::Input{input()};
      case 7:
        return peer::Close{text()};
      case 8:
        return peer::Permissions{flag(), flag()};
      case 9:
        return peer::RequestPermission{enumerated<PermissionKind>(2)};
      default: {
        peer::PermissionAnswer answer{enumerated<PermissionKind>(2), flag(), std::nullopt};
        // Drawn independently of the flag above, so an answer with either flag value has to
        // survive with and without a refusal.
        if (flag()) {
          answer.refusal = enumerated<Refusal>(3);
        }
        return answer;
      }
    }
  }

  ToRelay to_relay() {
    switch (pick(7)) {
      case 0:
        return to_relay::Hello{array<kDevicePublicKeyBytes>()};
      case 1:
        return to_relay::Proof{bytes(80)};
      case 2:
        return to_relay::Connect{number<std::uint32_t>()};
      case 3:
        return to_relay::Accept{array<kTicketBytes>()};
      case 4:
        return to_relay::Ping{};
      case 5: {
        to_relay::Register reg{array<kDevicePublicKeyBytes>(), std::nullopt};
        if (flag()) {
          reg.account = to_relay::RegisterAccount{text(), text()};
        }
        return reg;
      }
      default:
        return to_relay::ListDevices{text()};
    }
  }

  FromRelay from_relay() {
    switch (pick(8)) {
      case 0:
        return from_relay::Challenge{array<kNonceBytes>()};
      case 1:
        return from_relay::Registered{number<std::uint32_t>()};
      case 2:
        return from_relay::Incoming{array<kTicketBytes>()};
      case 3:
        return from_relay::Paired{array<kTicketBytes>()};
      case 4:
        return from_relay::Pong{};
      case 5:
        return from_relay::Refused{enumerated<RefusalReason>(kRefusalReasonCount)};
      case 6:
        return from_relay::RegisteredAccount{number<std::uint32_t>(),
                                             enumerated<AccountState>(kAccountStateCount)};
      default: {
        from_relay::Devices devices;
        for (auto n = pick(4); n > 0; --n) {
          devices.devices.push_back(RelayDevice{number<std::uint32_t>(), text(), flag()});
        }
        return devices;
      }
    }
  }

  // The version may be any byte, so the round trip holds only while decoding accepts versions
  // other than SIGN_IN_VERSION.
  SignInHello hello() { return {number<std::uint8_t>(), enumerated<PairingMode>(2)}; }
  SaltMessage salt() { return {array<kSaltBytes>()}; }

 private:
  std::mt19937 rng_;
};

// Holds only for formats where the bytes already read determine how many must follow; a field that
// simply ran to the end of the envelope would let some prefix decode.
template <class Message>
void check_round_trip(const Message& message) {
  const auto encoded = encode_message(message);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  const auto decoded = decode_message<Message>(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(*decoded == message);

  const ProtoError cut{ProtoError::Malformed{BodyError::UnexpectedEnd}};
  // Starts at 1 because an envelope of no bytes has an error of its own, "empty message". For a
  // KeyframeRequest, encoded as 0x01 0x04, the only prefix tried is the single byte 0x01.
  for (std::size_t n = 1; n < encoded->size(); ++n) {
    const auto prefix = std::span(*encoded).first(n);
    const auto refused = decode_message<Message>(prefix);
    ASSERT_FALSE(refused.has_value()) << "a " << n << "-byte prefix decoded";
    EXPECT_EQ(refused.error(), cut);
  }
  // One surplus byte must give the same error as a cut, so a decoder that stops after the last
  // field and ignores the rest fails here.
  auto longer = *encoded;
  longer.push_back(0x00);
  EXPECT_EQ(decode_message<Message>(longer).error(), cut);
}

TEST(RoundTrip, GeneratedMessagesOfEveryType) {
  Generator gen(kSeed);
  for (int i = 0; i < kMessagesPerType; ++i) {
    SCOPED_TRACE(i);
    check_round_trip(gen.peer_message());
    check_round_trip(gen.to_relay());
    check_round_trip(gen.from_relay());
    check_round_trip(gen.hello());
    check_round_trip(gen.salt());
    // A failed ASSERT leaves only check_round_trip, not this test, so the loop has to look for it.
    // The remaining types of the same round are still checked first.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace qerno::proto
