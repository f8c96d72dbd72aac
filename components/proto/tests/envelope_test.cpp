#include "qerno/proto/envelope.h"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace qerno::proto {
namespace {

using proto_testing::ascii;
using proto_testing::Bytes;
using proto_testing::cat;
using proto_testing::run;

template <class Message>
struct Fixture {
  const char* name;
  Bytes body;  // without the envelope byte
  Message message;
};

// Every fixture both ways: the encoder writes exactly the body after the
// version byte, and the decoder reads exactly the message back.
template <class Message>
void check_both_ways(const std::vector<Fixture<Message>>& fixtures) {
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    const Bytes envelope = cat({{PROTOCOL_VERSION}, f.body});
    const auto encoded = encode_message(f.message);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(*encoded, envelope);
    const auto decoded = decode_message<Message>(envelope);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(*decoded == f.message);
  }
}

struct Failure {
  const char* name;
  Bytes envelope;  // with the version byte
  ProtoError error;
};

template <class Message>
void check_failures(const std::vector<Failure>& failures) {
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    const auto decoded = decode_message<Message>(f.envelope);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), f.error) << decoded.error().message();
  }
}

ProtoError malformed(BodyError code) {
  return ProtoError{ProtoError::Malformed{code}};
}

Tile tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Bytes data) {
  return Tile{x, y, w, h, std::move(data)};
}

TEST(PeerMessageFixtures, BodiesBothWays) {
  const Bytes block_a = {0xA0, 0xA1, 0xA2};
  const Bytes block_b = run(130, 0x00);  // a length that needs two varint bytes
  const Bytes block_c = {0xC0};
  const Bytes block_d = {};
  const EncodedFrame frame{1,
                           100,
                           70,
                           true,
                           {tile(0, 0, 64, 64, block_a), tile(64, 0, 36, 64, block_b),
                            tile(0, 64, 64, 6, block_c), tile(64, 64, 36, 6, block_d)}};

  check_both_ways<PeerMessage>({
      {"Ack 300", {0x03, 0xAC, 0x02}, peer::Ack{300}},
      {"KeyframeRequest", {0x04}, peer::KeyframeRequest{}},
      {"Move 32768,65535",
       {0x06, 0x00, 0x80, 0x80, 0x02, 0xFF, 0xFF, 0x03},
       peer::Input{MoveInput{32768, 65535}}},
      {"Key Named F5 down",
       {0x06, 0x03, 0x01, 0x14, 0x05, 0x01},
       peer::Input{KeyInput{NamedKey{NamedKeyCode::F, 5}, true}}},
      {"Key Char e-acute down",
       {0x06, 0x03, 0x00, 0x02, 0xC3, 0xA9, 0x01},
       peer::Input{KeyInput{U'\u00E9', true}}},
      {"Key Named Enter up",
       {0x06, 0x03, 0x01, 0x00, 0x00},
       peer::Input{KeyInput{NamedKey{}, false}}},
      {"Scroll 0,-3", {0x06, 0x02, 0x00, 0x05}, peer::Input{ScrollInput{0, -3}}},
      {"Button Middle down",
       {0x06, 0x01, 0x02, 0x01},
       peer::Input{ButtonInput{MouseButton::Middle, true}}},
      {"Text", cat({{0x06, 0x04, 0x03}, ascii("abc")}), peer::Input{TextInput{"abc"}}},
      {"Confirm viewer", {0x00, 0x01}, peer::Confirm{Role::Viewer}},
      {"Permissions control only", {0x08, 0x01, 0x00}, peer::Permissions{true, false}},
      {"RequestPermission Elevated",
       {0x09, 0x01},
       peer::RequestPermission{PermissionKind::Elevated}},
      {"PermissionAnswer Control refused Declined",
       {0x0A, 0x00, 0x00, 0x01, 0x00},
       peer::PermissionAnswer{PermissionKind::Control, false, Refusal::Declined}},
      {"PermissionAnswer Control granted",
       {0x0A, 0x00, 0x01, 0x00},
       peer::PermissionAnswer{PermissionKind::Control, true, std::nullopt}},
      {"Close closed by viewer", cat({{0x07, 0x10}, ascii("closed by viewer")}),
       peer::Close{"closed by viewer"}},
      {"SelectMonitor 2", {0x05, 0x02}, peer::SelectMonitor{2}},
      {"Info one monitor",
       {0x01, 0x02, 0x50, 0x43, 0x07, 0x77, 0x69, 0x6E, 0x64, 0x6F, 0x77,
        0x73, 0x01, 0x01, 0x4D, 0x80, 0x0F, 0xB8, 0x08, 0x01, 0x00},
       peer::Info{HostInfo{"PC", "windows", {MonitorInfo{"M", 1920, 1080, true}}, 0}}},
      {"Info no monitors, shared unchecked",
       {0x01, 0x00, 0x00, 0x00, 0x05},
       peer::Info{HostInfo{"", "", {}, 5}}},
      {"Frame keyframe four tiles",
       cat({{0x02, 0x01, 0x64, 0x46, 0x01, 0x04},
            {0x00, 0x00, 0x40, 0x40, 0x03},
            block_a,
            {0x40, 0x00, 0x24, 0x40, 0x82, 0x01},
            block_b,
            {0x00, 0x40, 0x40, 0x06, 0x01},
            block_c,
            {0x40, 0x40, 0x24, 0x06, 0x00}}),
       peer::Frame{frame}},
  });
}

TEST(PeerMessageFixtures, MalformedBodies) {
  check_failures<PeerMessage>({
      {"variant 11", {0x01, 0x0B}, malformed(BodyError::InvalidValue)},
      {"NamedKey 21", {0x01, 0x06, 0x03, 0x01, 0x15, 0x01}, malformed(BodyError::InvalidValue)},
      {"Permissions bool 02", {0x01, 0x08, 0x02, 0x00}, malformed(BodyError::BadBool)},
      {"InputEvent 5", {0x01, 0x06, 0x05}, malformed(BodyError::InvalidValue)},
      {"MouseButton 3", {0x01, 0x06, 0x01, 0x03, 0x00}, malformed(BodyError::InvalidValue)},
      {"KeyValue 2", {0x01, 0x06, 0x03, 0x02}, malformed(BodyError::InvalidValue)},
      {"PermissionKind 2", {0x01, 0x09, 0x02}, malformed(BodyError::InvalidValue)},
      {"Refusal 3", {0x01, 0x0A, 0x00, 0x00, 0x01, 0x03}, malformed(BodyError::InvalidValue)},
      {"Role 2", {0x01, 0x00, 0x02}, malformed(BodyError::InvalidValue)},
      {"refusal option 02", {0x01, 0x0A, 0x00, 0x00, 0x02}, malformed(BodyError::BadOption)},
      {"Move x over 65535",
       {0x01, 0x06, 0x00, 0xFF, 0xFF, 0x04, 0x00},
       malformed(BodyError::BadVarint)},
      {"Key char count 5",
       {0x01, 0x06, 0x03, 0x00, 0x05, 0x61, 0x61, 0x61, 0x61, 0x61, 0x01},
       malformed(BodyError::BadChar)},
      {"Close text not UTF-8", {0x01, 0x07, 0x02, 0xC3, 0x28}, malformed(BodyError::BadUtf8)},
      {"Ack cut inside varint", {0x01, 0x03, 0xAC}, malformed(BodyError::UnexpectedEnd)},
      {"tile data count past end",
       {0x01, 0x02, 0x01, 0x64, 0x46, 0x01, 0x01, 0x00, 0x00, 0x40, 0x40, 0x05, 0x01},
       malformed(BodyError::UnexpectedEnd)},
      {"million monitors, three bytes",
       {0x01, 0x01, 0x00, 0x00, 0xC0, 0x84, 0x3D, 0x00, 0x00, 0x00},
       malformed(BodyError::UnexpectedEnd)},
      // The body's own error wins over the bytes that follow it.
      {"bad bool then trailing bytes",
       {0x01, 0x08, 0x01, 0x02, 0xFF, 0xFF},
       malformed(BodyError::BadBool)},
      {"trailing byte", {0x01, 0x04, 0x00}, malformed(BodyError::UnexpectedEnd)},
  });
}

TEST(PeerMessageFixtures, CharWithExtraCountedBytesDecodesFirstOnly) {
  const auto decoded =
      decode_message<PeerMessage>(Bytes{0x01, 0x06, 0x03, 0x00, 0x02, 0x61, 0x62, 0x01});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == PeerMessage(peer::Input{KeyInput{U'a', true}}));
}

TEST(PeerMessageFixtures, FunctionKeyCarriesAnyByte) {
  const auto decoded = decode_message<PeerMessage>(Bytes{0x01, 0x06, 0x03, 0x01, 0x14, 0xFF, 0x00});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded ==
              PeerMessage(peer::Input{KeyInput{NamedKey{NamedKeyCode::F, 255}, false}}));
}

TEST(ToRelayFixtures, BodiesBothWays) {
  const Bytes key = run(32, 0x20);
  const Bytes ticket = run(16, 0xE0);
  const Bytes signature = run(64, 0x80);
  const std::string assertion = "eyJh.b.c";
  check_both_ways<ToRelay>({
      {"Hello", cat({{0x00}, key}), to_relay::Hello{proto_testing::array_of<32>(key)}},
      {"Proof 64 bytes", cat({{0x01, 0x40}, signature}), to_relay::Proof{signature}},
      {"Connect 123456789", {0x02, 0x95, 0x9A, 0xEF, 0x3A}, to_relay::Connect{123456789}},
      {"Accept", cat({{0x03}, ticket}), to_relay::Accept{proto_testing::array_of<16>(ticket)}},
      {"Ping", {0x04}, to_relay::Ping{}},
      {"Register without account", cat({{0x05}, key, {0x00}}),
       to_relay::Register{proto_testing::array_of<32>(key), std::nullopt}},
      {"Register with account",
       cat({{0x05}, key, {0x01, 0x08}, ascii(assertion), {0x04}, ascii("Desk")}),
       to_relay::Register{proto_testing::array_of<32>(key),
                          to_relay::RegisterAccount{assertion, "Desk"}}},
      {"ListDevices", cat({{0x06, 0x08}, ascii(assertion)}), to_relay::ListDevices{assertion}},
  });
}

TEST(ToRelayFixtures, MalformedBodies) {
  check_failures<ToRelay>({
      {"variant 7", {0x01, 0x07}, malformed(BodyError::InvalidValue)},
      {"Hello key cut short", cat({{0x01, 0x00}, run(31, 0)}), malformed(BodyError::UnexpectedEnd)},
      {"Register option 02", cat({{0x01, 0x05}, run(32, 0), {0x02}}),
       malformed(BodyError::BadOption)},
      {"Hello with trailing byte", cat({{0x01, 0x00}, run(33, 0)}),
       malformed(BodyError::UnexpectedEnd)},
  });
}

TEST(FromRelayFixtures, BodiesBothWays) {
  const Bytes nonce = run(32, 0x40);
  const Bytes ticket = run(16, 0xF0);
  check_both_ways<FromRelay>({
      {"Challenge", cat({{0x00}, nonce}),
       from_relay::Challenge{proto_testing::array_of<32>(nonce)}},
      {"Registered", {0x01, 0x95, 0x9A, 0xEF, 0x3A}, from_relay::Registered{123456789}},
      {"Incoming", cat({{0x02}, ticket}),
       from_relay::Incoming{proto_testing::array_of<16>(ticket)}},
      {"Paired", cat({{0x03}, ticket}), from_relay::Paired{proto_testing::array_of<16>(ticket)}},
      {"Pong", {0x04}, from_relay::Pong{}},
      {"Refused RateLimited", {0x05, 0x04}, from_relay::Refused{RefusalReason::RateLimited}},
      {"RegisteredAccount 100000000 Unbound",
       {0x06, 0x80, 0xC2, 0xD7, 0x2F, 0x01},
       from_relay::RegisteredAccount{100000000, AccountState::Unbound}},
      {"Devices none", {0x07, 0x00}, from_relay::Devices{}},
      {"Devices two",
       cat({{0x07, 0x02, 0x95, 0x9A, 0xEF, 0x3A, 0x02},
            ascii("PC"),
            {0x01},
            {0x80, 0xC2, 0xD7, 0x2F, 0x00, 0x00}}),
       from_relay::Devices{
           {RelayDevice{123456789, "PC", true}, RelayDevice{100000000, "", false}}}},
  });
}

TEST(FromRelayFixtures, MalformedBodies) {
  check_failures<FromRelay>({
      {"variant 8", {0x01, 0x08}, malformed(BodyError::InvalidValue)},
      {"Refused reason 8", {0x01, 0x05, 0x08}, malformed(BodyError::InvalidValue)},
      {"AccountState 4", {0x01, 0x06, 0x01, 0x04}, malformed(BodyError::InvalidValue)},
      {"RelayDevice online 02",
       {0x01, 0x07, 0x01, 0x01, 0x00, 0x02},
       malformed(BodyError::BadBool)},
      {"Challenge cut short", cat({{0x01, 0x00}, run(31, 0)}), malformed(BodyError::UnexpectedEnd)},
      {"Paired cut short", cat({{0x01, 0x03}, run(15, 0)}), malformed(BodyError::UnexpectedEnd)},
      {"Registered id over 32 bits",
       {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10},
       malformed(BodyError::BadVarint)},
  });
}

TEST(RefusalReason, NamesAreDisplayedAsWritten) {
  const std::pair<RefusalReason, std::string_view> names[] = {
      {RefusalReason::Offline, "Offline"},
      {RefusalReason::BadToken, "BadToken"},
      {RefusalReason::BadProof, "BadProof"},
      {RefusalReason::Protocol, "Protocol"},
      {RefusalReason::RateLimited, "RateLimited"},
      {RefusalReason::Unavailable, "Unavailable"},
      {RefusalReason::AccountRejected, "AccountRejected"},
      {RefusalReason::AccountsDisabled, "AccountsDisabled"},
  };
  for (const auto& [reason, name] : names) {
    EXPECT_EQ(refusal_reason_name(reason), name);
  }
}

TEST(SignInFixtures, BodiesBothWays) {
  check_both_ways<SignInHello>({
      {"code mode", {0x01, 0x00}, SignInHello{1, PairingMode::Code}},
      {"password mode", {0x01, 0x01}, SignInHello{1, PairingMode::Password}},
      // Another sign-in version still decodes; refusing it is the sign-in step's job.
      {"version 2", {0x02, 0x00}, SignInHello{2, PairingMode::Code}},
  });
  const Bytes salt = run(16, 0x30);
  check_both_ways<SaltMessage>({{"salt", salt, SaltMessage{proto_testing::array_of<16>(salt)}}});
}

TEST(SignInFixtures, MalformedBodies) {
  check_failures<SignInHello>({
      {"mode 2", {0x01, 0x01, 0x02}, malformed(BodyError::InvalidValue)},
      {"mode missing", {0x01, 0x01}, malformed(BodyError::UnexpectedEnd)},
  });
  check_failures<SaltMessage>({
      {"one salt byte missing (16-byte envelope)", cat({{0x01}, run(15, 0)}),
       malformed(BodyError::UnexpectedEnd)},
      {"trailing byte (18-byte envelope)", cat({{0x01}, run(17, 0)}),
       malformed(BodyError::UnexpectedEnd)},
  });
}

TEST(Envelope, VersionAndEmptiness) {
  check_failures<PeerMessage>({
      {"empty", {}, ProtoError{ProtoError::Empty{}}},
      {"version 2", {0x02, 0x04}, ProtoError{ProtoError::UnsupportedVersion{2}}},
      {"version 0", {0x00, 0x04}, ProtoError{ProtoError::UnsupportedVersion{0}}},
      {"version only", {0x01}, malformed(BodyError::UnexpectedEnd)},
  });
  // Every decoder applies the same envelope rules.
  EXPECT_EQ(decode_message<FromRelay>(Bytes{}).error(), ProtoError{ProtoError::Empty{}});
  EXPECT_EQ(decode_message<SaltMessage>(Bytes{0x07}).error(),
            ProtoError{ProtoError::UnsupportedVersion{7}});
}

TEST(Envelope, KeyframeRequestIsTwoBytes) {
  EXPECT_EQ(encode_message(peer::KeyframeRequest{}).value(), (Bytes{0x01, 0x04}));
}

TEST(Envelope, EncodeRefusesOversizedMessage) {
  // 1 version byte + 1 index byte + 4 count bytes + text > the frame limit.
  const std::string reason(MAX_FRAME_LEN - 5, 'x');
  const auto encoded = encode_message(peer::Close{reason});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), (ProtoError{ProtoError::FrameTooLarge{MAX_FRAME_LEN + 1}}));

  // One byte less fits exactly.
  const auto fits = encode_message(peer::Close{std::string(MAX_FRAME_LEN - 6, 'x')});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), MAX_FRAME_LEN);
}

TEST(Envelope, EncodeRefusesNonScalarKeyChar) {
  const auto encoded = encode_message(peer::Input{KeyInput{char32_t{0xD800}, true}});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), malformed(BodyError::EncodeFailed));
}

// append_message adds the same envelope after what the buffer holds, and a
// failure leaves the buffer as it was; the limit counts the message only.
TEST(Envelope, AppendAddsTheEnvelopeOrNothing) {
  Bytes out{0xEE, 0xFF};
  ASSERT_TRUE(append_message(peer::KeyframeRequest{}, out).has_value());
  EXPECT_EQ(out, (Bytes{0xEE, 0xFF, 0x01, 0x04}));

  const PeerMessage bad_key = peer::Input{KeyInput{char32_t{0xD800}, true}};
  EXPECT_EQ(append_message(bad_key, out).error(), malformed(BodyError::EncodeFailed));
  EXPECT_EQ(out, (Bytes{0xEE, 0xFF, 0x01, 0x04}));

  const auto oversized = append_message(peer::Close{std::string(MAX_FRAME_LEN - 5, 'x')}, out);
  EXPECT_EQ(oversized.error(), ProtoError::frame_too_large(MAX_FRAME_LEN + 1));
  EXPECT_EQ(out.size(), 4U);
  ASSERT_TRUE(append_message(peer::Close{std::string(MAX_FRAME_LEN - 6, 'x')}, out).has_value());
  EXPECT_EQ(out.size(), 4U + MAX_FRAME_LEN);
}

TEST(ProtoErrorText, FixedTexts) {
  const struct {
    ProtoError error;
    const char* text;
  } cases[] = {
      {ProtoError{ProtoError::FrameTooLarge{16777217}},
       "frame of 16777217 bytes is over the 16777216 byte limit"},
      {ProtoError{ProtoError::Empty{}}, "empty message"},
      {ProtoError{ProtoError::UnsupportedVersion{2}},
       "protocol version 2 is not supported (this build speaks 1)"},
      {ProtoError{ProtoError::UnsupportedVersion{0}},
       "protocol version 0 is not supported (this build speaks 1)"},
      {malformed(BodyError::UnexpectedEnd),
       "malformed message: Hit the end of buffer, expected more data"},
      {malformed(BodyError::BadBool), "malformed message: Found a bool that wasn't 0 or 1"},
      {malformed(BodyError::BadOption),
       "malformed message: Found an Option discriminant that wasn't 0 or 1"},
      {malformed(BodyError::BadChar), "malformed message: Found an invalid unicode char"},
      {malformed(BodyError::BadUtf8), "malformed message: Tried to parse invalid utf-8"},
      {ProtoError{ProtoError::Io{make_error_code(StreamError::EarlyEof)}}, "connection: early eof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(BodyErrorText, SpecifiedTextsAndEveryCodeHasOne) {
  const std::pair<BodyError::Code, std::string_view> fixed[] = {
      {BodyError::BufferFull, "The serialize buffer is full"},
      {BodyError::UnknownLength, "The length of a sequence must be known"},
      {BodyError::UnexpectedEnd, "Hit the end of buffer, expected more data"},
      {BodyError::BadBool, "Found a bool that wasn't 0 or 1"},
      {BodyError::BadChar, "Found an invalid unicode char"},
      {BodyError::BadUtf8, "Tried to parse invalid utf-8"},
      {BodyError::BadOption, "Found an Option discriminant that wasn't 0 or 1"},
      {BodyError::BadEncoding, "The original data was not well encoded"},
      {BodyError::BadChecksum, "Bad CRC while deserializing"},
  };
  for (const auto& [code, text] : fixed) {
    EXPECT_EQ(BodyError(code).message(), text);
  }
  std::set<std::string> seen;
  for (std::uint8_t code = 0; code < BodyError::kCodeCount; ++code) {
    const auto text = BodyError(static_cast<BodyError::Code>(code)).message();
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(seen.insert(text).second) << "duplicate text " << text;
  }
}

}  // namespace
}  // namespace qerno::proto
