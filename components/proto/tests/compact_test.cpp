#include "compact.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace qerno::proto::compact {
namespace {

using proto_testing::Bytes;

enum class Width { U16, U32, U64 };

struct VarintCase {
  Width width;
  std::uint64_t value;
  Bytes bytes;
};

std::uint64_t read_width(Reader& r, Width width) {
  switch (width) {
    case Width::U16:
      return r.u16();
    case Width::U32:
      return r.u32();
    case Width::U64:
      return r.u64();
  }
  return 0;
}

// Shortest forms: what the writer produces and the reader takes back.
TEST(CompactVarint, ShortestFormsBothWays) {
  const VarintCase cases[] = {
      {Width::U64, 0, {0x00}},
      {Width::U64, 127, {0x7F}},
      {Width::U64, 128, {0x80, 0x01}},
      {Width::U64, 300, {0xAC, 0x02}},
      {Width::U64, 16384, {0x80, 0x80, 0x01}},
      {Width::U16, 65535, {0xFF, 0xFF, 0x03}},
      {Width::U32, 4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {Width::U64,
       std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    Writer w(out);
    w.varint(c.value);
    EXPECT_EQ(out, c.bytes);

    Reader r(c.bytes);
    EXPECT_EQ(read_width(r, c.width), c.value);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
  }
}

struct VarintDecodeCase {
  const char* name;
  Width width;
  Bytes bytes;
  std::optional<std::uint64_t> value;  // none: fails with `error`
  BodyError::Code error = BodyError::UnexpectedEnd;
  std::size_t consumed = 0;
};

// The width limits: the last allowed byte bounds the value and always ends
// the varint; overlong encodings inside the width are accepted.
TEST(CompactVarint, DecodeLimitsPerWidth) {
  const VarintDecodeCase cases[] = {
      {"u32 fifth byte 0x10", Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {}, BodyError::BadVarint},
      {"u32 fifth byte 0x0F", Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u, {}, 5},
      {"u32 fifth byte has continuation bit",
       Width::U32,
       {0x80, 0x80, 0x80, 0x80, 0x81, 0x00},
       {},
       BodyError::BadVarint},
      {"u16 third byte 0x04", Width::U16, {0xFF, 0xFF, 0x04}, {}, BodyError::BadVarint},
      {"u16 third byte 0x03", Width::U16, {0xFF, 0xFF, 0x03}, 65535, {}, 3},
      {"u64 tenth byte 0x02",
       Width::U64,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       {},
       BodyError::BadVarint},
      {"u32 overlong zero", Width::U32, {0x80, 0x00}, 0, {}, 2},
      {"u16 overlong zero", Width::U16, {0x80, 0x80, 0x00}, 0, {}, 3},
      {"u32 overlong five bytes", Width::U32, {0x81, 0x80, 0x80, 0x80, 0x00}, 1, {}, 5},
      {"empty input", Width::U32, {}, {}, BodyError::UnexpectedEnd},
      {"cut after continuation", Width::U64, {0x80}, {}, BodyError::UnexpectedEnd},
      {"stops at first clear high bit", Width::U32, {0x05, 0xFF}, 5, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    const std::uint64_t value = read_width(r, c.width);
    if (c.value) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(value, *c.value);
      EXPECT_EQ(c.bytes.size() - r.remaining(), c.consumed);
    } else {
      EXPECT_EQ(r.error(), BodyError(c.error));
    }
  }
}

TEST(CompactVarint, ZigzagI32BothWays) {
  const struct {
    std::int32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {-50, {0x63}},
      {50, {0x64}},
      {2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    Writer w(out);
    w.i32(c.value);
    EXPECT_EQ(out, c.bytes);
    Reader r(c.bytes);
    EXPECT_EQ(r.i32(), c.value);
    EXPECT_TRUE(r.ok());
  }
}

struct FieldCase {
  const char* name;
  Bytes bytes;
  BodyError error;
};

// Which error each malformed field gives; the check order matters where two
// faults meet (a char count over 4 with nothing behind it is BadChar, a text
// count past the end is UnexpectedEnd even if the bytes present are not UTF-8).
TEST(CompactFields, MalformedFieldErrors) {
  const struct {
    FieldCase field;
    void (*read)(Reader&);
  } cases[] = {
      {{"bool 02", {0x02}, BodyError::BadBool}, [](Reader& r) { r.boolean(); }},
      {{"bool missing", {}, BodyError::UnexpectedEnd}, [](Reader& r) { r.boolean(); }},
      {{"option 02", {0x02}, BodyError::BadOption}, [](Reader& r) { r.option(); }},
      {{"text C3 28", {0x02, 0xC3, 0x28}, BodyError::BadUtf8}, [](Reader& r) { r.text(); }},
      {{"text surrogate ED A0 80", {0x03, 0xED, 0xA0, 0x80}, BodyError::BadUtf8},
       [](Reader& r) { r.text(); }},
      {{"text overlong C0 80", {0x02, 0xC0, 0x80}, BodyError::BadUtf8},
       [](Reader& r) { r.text(); }},
      {{"text count past end", {0x03, 0x61, 0x62}, BodyError::UnexpectedEnd},
       [](Reader& r) { r.text(); }},
      {{"text count past end, bad bytes", {0x03, 0xFF}, BodyError::UnexpectedEnd},
       [](Reader& r) { r.text(); }},
      {{"char count 5", {0x05, 0x61, 0x61, 0x61, 0x61, 0x61}, BodyError::BadChar},
       [](Reader& r) { r.character(); }},
      {{"char count 5, nothing behind", {0x05}, BodyError::BadChar},
       [](Reader& r) { r.character(); }},
      {{"char count 0", {0x00}, BodyError::BadChar}, [](Reader& r) { r.character(); }},
      {{"char not UTF-8", {0x02, 0x61, 0xFF}, BodyError::BadChar},
       [](Reader& r) { r.character(); }},
      {{"char cut short", {0x02, 0xC3}, BodyError::UnexpectedEnd},
       [](Reader& r) { r.character(); }},
      {{"fixed array cut short", Bytes(15, 0x11), BodyError::UnexpectedEnd},
       [](Reader& r) {
         std::array<std::uint8_t, 16> a{};
         r.fixed(a);
       }},
      {{"byte list past end", {0x04, 0x01, 0x02, 0x03}, BodyError::UnexpectedEnd},
       [](Reader& r) { r.byte_list(); }},
      {{"enum index one past the last", {0x03}, BodyError::InvalidValue},
       [](Reader& r) { r.variant(3); }},
      {{"enum index over 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, BodyError::BadVarint},
       [](Reader& r) { r.variant(3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.name);
    Reader r(c.field.bytes);
    c.read(r);
    EXPECT_EQ(r.error(), c.field.error);
  }
}

TEST(CompactFields, CharTakesFirstOfCountedCharacters) {
  const Bytes two = {0x02, 0x61, 0x62};
  Reader r(two);
  EXPECT_EQ(r.character(), U'a');
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);  // the ignored 'b' is consumed with its count

  const Bytes emoji = {0x04, 0xF0, 0x9F, 0x98, 0x80};
  Reader r2(emoji);
  EXPECT_EQ(r2.character(), U'\U0001F600');
}

TEST(CompactFields, WriterRefusesNonScalarChar) {
  for (const char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    Bytes out;
    Writer w(out);
    w.character(c);
    EXPECT_EQ(w.error(), BodyError::EncodeFailed);
    EXPECT_TRUE(out.empty());
  }
}

// The first failure sticks: later reads neither consume nor replace it.
TEST(CompactFields, FirstErrorWins) {
  const Bytes bytes = {0x02, 0x07, 0x01};
  Reader r(bytes);
  r.boolean();  // BadBool
  EXPECT_EQ(r.u8(), 0);
  r.option();
  EXPECT_EQ(r.error(), BodyError::BadBool);
  EXPECT_EQ(r.remaining(), 2u);
}

TEST(CompactSequence, HostileCountReservesNothing) {
  Bytes bytes = {0xC0, 0x84, 0x3D};  // 1000000
  bytes.insert(bytes.end(), {0x01, 0x02, 0x03});
  Reader r(bytes);
  std::vector<std::uint64_t> out;
  r.sequence(out, [](Reader& in, std::uint64_t& v) { v = in.u64(); });
  EXPECT_EQ(r.error(), BodyError::UnexpectedEnd);
  EXPECT_TRUE(out.empty());
  EXPECT_LT(out.capacity(), 16u);  // grew only for the elements that arrived
}

TEST(CompactSequence, ReservationIsBoundedByRemainingInput) {
  // A count of 4 with 4 one-byte elements: reserved exactly for them.
  const Bytes bytes = {0x04, 0x01, 0x02, 0x03, 0x04};
  Reader r(bytes);
  std::vector<std::uint64_t> out;
  r.sequence(out, [](Reader& in, std::uint64_t& v) { v = in.u64(); });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(out, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.capacity(), 4u);

  // A big honest count never reserves more than the fixed bound.
  Bytes big = {0x80, 0x80, 0x40};  // 1048576
  big.resize(big.size() + (1u << 20), 0x00);
  Reader rb(big);
  std::vector<std::uint64_t> many;
  std::size_t first_capacity = 0;
  rb.sequence(many, [&](Reader& in, std::uint64_t& v) {
    if (first_capacity == 0) {
      first_capacity = many.capacity();
    }
    v = in.u64();
  });
  EXPECT_TRUE(rb.ok());
  EXPECT_EQ(many.size(), 1u << 20);
  EXPECT_EQ(first_capacity, kMaxReserveBytes / sizeof(std::uint64_t));
}

}  // namespace
}  // namespace qerno::proto::compact
