#include "region_protocol.h"

#include <string>

namespace qerno::shell::region {
namespace {

bool of_type(GVariant* parameters, const char* type) {
  return parameters != nullptr &&
         g_variant_is_of_type(parameters, reinterpret_cast<const GVariantType*>(type));
}

}  // namespace

bool is_app_page(std::string_view uri) {
  return uri == kAppOrigin || (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
                               uri[kAppOrigin.size()] == '/');
}

GVariant* to_variant(const RegionOffer& offer) {
  return g_variant_new("(ttt)", static_cast<guint64>(offer.channel),
                       static_cast<guint64>(offer.region), static_cast<guint64>(offer.size));
}

GVariant* to_variant(const FrameNotice& notice) {
  return g_variant_new("(tttt)", static_cast<guint64>(notice.region),
                       static_cast<guint64>(notice.seq), static_cast<guint64>(notice.offset),
                       static_cast<guint64>(notice.length));
}

GVariant* to_variant(const ChannelEnd& end) {
  return g_variant_new("(tt)", static_cast<guint64>(end.channel), static_cast<guint64>(end.region));
}

GVariant* to_variant(const PageAnswer& answer) {
  return g_variant_new("(tt)", static_cast<guint64>(answer.region),
                       static_cast<guint64>(answer.seq));
}

std::optional<RegionOffer> read_region_offer(GVariant* parameters) {
  if (!of_type(parameters, "(ttt)")) {
    return std::nullopt;
  }
  guint64 channel = 0;
  guint64 region = 0;
  guint64 size = 0;
  g_variant_get(parameters, "(ttt)", &channel, &region, &size);
  if (channel == 0 || region == 0 || size == 0 || size > kLargestRegionBytes) {
    return std::nullopt;
  }
  return RegionOffer{channel, region, size};
}

std::optional<FrameNotice> read_frame_notice(GVariant* parameters) {
  if (!of_type(parameters, "(tttt)")) {
    return std::nullopt;
  }
  guint64 region = 0;
  guint64 seq = 0;
  guint64 offset = 0;
  guint64 length = 0;
  g_variant_get(parameters, "(tttt)", &region, &seq, &offset, &length);
  if (region == 0 || seq == 0) {
    return std::nullopt;
  }
  return FrameNotice{region, seq, offset, length};
}

std::optional<ChannelEnd> read_channel_end(GVariant* parameters) {
  if (!of_type(parameters, "(tt)")) {
    return std::nullopt;
  }
  guint64 channel = 0;
  guint64 region = 0;
  g_variant_get(parameters, "(tt)", &channel, &region);
  if (channel == 0) {
    return std::nullopt;
  }
  return ChannelEnd{channel, region};
}

std::optional<PageAnswer> read_page_answer(GVariant* parameters) {
  if (!of_type(parameters, "(tt)")) {
    return std::nullopt;
  }
  guint64 region = 0;
  guint64 seq = 0;
  g_variant_get(parameters, "(tt)", &region, &seq);
  if (region == 0) {
    return std::nullopt;
  }
  return PageAnswer{region, seq};
}

bool notice_inside(const FrameNotice& notice, std::uint64_t region_size) {
  return notice.offset <= region_size && notice.length <= region_size - notice.offset;
}

}  // namespace qerno::shell::region
