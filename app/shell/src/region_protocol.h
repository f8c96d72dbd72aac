// The messages between the shell and its web process extension that carry
// frame channels through shared memory. The shell gives the page's process
// one memory region per channel (a sealed memfd, handed over read-only) and,
// for every message, a notice of where in the region it lies; the page's
// process tells the shell when the page has let go of each message, so that
// its bytes can take a later one.
//
//   shell -> page  "qerno-region"   (channel, region, size) and the region's
//                                   descriptor as the message's only fd: from
//                                   now on the channel's messages lie there
//                  "qerno-frame"    (region, seq, offset, length): message
//                                   `seq` (from 1) of the region
//                  "qerno-end"      (channel, region): the channel ended
//   page -> shell  "qerno-released" (region, seq): the page let go of `seq`
//                  "qerno-refused"  (region, seq): the page did not take
//                                   `seq` (0: the region itself); the
//                                   channel is over
//
// Every number is an unsigned 64-bit GVariant ("t"). The readers accept only
// the exact types and refuse what no shell sends (a zero id or seq, an empty
// or oversized region); whether a notice lies inside its region is checked
// against the region the page's process mapped (`notice_inside`).
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qerno::shell::region {

// The only page that gets channels, in the window "main".
inline constexpr std::string_view kAppOrigin = "qerno://localhost";

// Whether `uri` is a page of the application's own origin.
bool is_app_page(std::string_view uri);

inline constexpr const char* kRegionMessage = "qerno-region";
inline constexpr const char* kFrameMessage = "qerno-frame";
inline constexpr const char* kEndMessage = "qerno-end";
inline constexpr const char* kReleasedMessage = "qerno-released";
inline constexpr const char* kRefusedMessage = "qerno-refused";

// A region as large as the largest frame message can ever be (16384 x 16384
// pixels of 4 bytes, with its headers), rounded up; nothing larger is made
// or mapped.
inline constexpr std::uint64_t kLargestRegionBytes = std::uint64_t{1} << 31;

struct RegionOffer {
  std::uint64_t channel = 0;
  std::uint64_t region = 0;
  std::uint64_t size = 0;
};

struct FrameNotice {
  std::uint64_t region = 0;
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ChannelEnd {
  std::uint64_t channel = 0;
  std::uint64_t region = 0;
};

// What the page's process answers for one message (or, with seq 0, a region).
struct PageAnswer {
  std::uint64_t region = 0;
  std::uint64_t seq = 0;
};

// The parameters of each message, as a new floating GVariant.
GVariant* to_variant(const RegionOffer& offer);
GVariant* to_variant(const FrameNotice& notice);
GVariant* to_variant(const ChannelEnd& end);
GVariant* to_variant(const PageAnswer& answer);

// Each reads its message's parameters; nothing for any other shape.
std::optional<RegionOffer> read_region_offer(GVariant* parameters);
std::optional<FrameNotice> read_frame_notice(GVariant* parameters);
std::optional<ChannelEnd> read_channel_end(GVariant* parameters);
std::optional<PageAnswer> read_page_answer(GVariant* parameters);

// Whether the notice's bytes lie wholly inside a region of `region_size`.
bool notice_inside(const FrameNotice& notice, std::uint64_t region_size);

}  // namespace qerno::shell::region
