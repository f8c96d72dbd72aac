/*
 * Checks how edid_monitor_name() finds and trims a monitor's name, using 128-byte blocks built by
 * hand. edid() makes a block that is valid as far as these tests need, and the refusal tests then
 * spoil one property of it at a time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qerno/capture/capture_service.h"

namespace qerno::capture {
namespace {

// A base block with a serial-number descriptor first and, where given, a
// monitor-name descriptor in the third slot.
std::vector<std::uint8_t> edid(std::optional<std::vector<std::uint8_t>> name_text) {
  std::vector<std::uint8_t> block(128, 0);
  const std::vector<std::uint8_t> header = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(header.begin(), header.end(), block.begin());
  // Descriptors are 18 bytes each from offset 54, with the tag at byte 3 and 13 bytes of text from
  // byte 5. A reader that ignored the tag would return the S's.
  block[54 + 3] = 0xff;  // serial number
  std::fill_n(block.begin() + 54 + 5, 13, 'S');
  if (name_text) {
    block[90 + 3] = 0xfc;
    std::fill_n(block.begin() + 90 + 5, 13, ' ');
    // The text may have at most 13 bytes; more would run into the next descriptor at 108.
    std::copy(name_text->begin(), name_text->end(), block.begin() + 90 + 5);
  }
  return block;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> text;
    std::optional<std::string> expected;
  };
  // The zero byte in the fourth case is dropped like the non-ASCII one and does not end the name,
  // so the 'B' after it stays. A blank name gives no value rather than an empty string.
  const std::vector<Case> cases = {
      {"ended by a line feed", bytes("DELL U2415\n"), "DELL U2415"},
      {"padded with spaces", bytes("LG HDR 4K   "), "LG HDR 4K"},
      {"all 13 bytes", bytes("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM"},
      {"non-ASCII bytes dropped", std::vector<std::uint8_t>{'A', 0xc3, 0x00, 'B', '\n'}, "AB"},
      {"blank name", bytes("\n"), std::nullopt},
      {"no name descriptor", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edid_monitor_name(edid(c.text)), c.expected) << c.name;
  }
}

TEST(EdidMonitorName, RefusesWhatIsNotAnEdid) {
  auto block = edid(bytes("NAME\n"));
  EXPECT_EQ(edid_monitor_name(std::span(block).first(127)), std::nullopt);
  block[1] = 0;
  EXPECT_EQ(edid_monitor_name(block), std::nullopt);
}

TEST(EdidMonitorName, ADescriptorWithAPixelClockIsATiming) {
  auto block = edid(bytes("NAME\n"));
  // The first two bytes of a descriptor hold the pixel clock. The 0xfc tag is still in place, so
  // the clock alone must rule the name out.
  block[90] = 0x01;
  EXPECT_EQ(edid_monitor_name(block), std::nullopt);
}

}  // namespace
}  // namespace qerno::capture
