// What the page's process reads from the shell about a frame channel: a
// region offer, a notice of one message, a channel's end, serialised as the
// shell sends them, with the size of a region the notice is checked against.
#include "region_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace qerno::shell::region;

GVariant* variant_of(const char* type, const std::uint8_t* data, std::size_t size) {
  // Copied: GVariant reads serialised data in place, aligned.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* value =
      g_variant_new_from_bytes(reinterpret_cast<const GVariantType*>(type), bytes, FALSE);
  g_bytes_unref(bytes);
  return g_variant_ref_sink(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) {
    return 0;
  }
  std::uint64_t region_size = 0;
  std::memcpy(&region_size, data + 1, 8);
  region_size %= kLargestRegionBytes + 1;
  const std::uint8_t* body = data + 9;
  const std::size_t length = size - 9;
  switch (data[0] % 4) {
    case 0: {
      GVariant* value = variant_of("(ttt)", body, length);
      if (auto offer = read_region_offer(value)) {
        if (offer->channel == 0 || offer->region == 0 || offer->size == 0 ||
            offer->size > kLargestRegionBytes) {
          std::abort();
        }
      }
      g_variant_unref(value);
      break;
    }
    case 1: {
      GVariant* value = variant_of("(tttt)", body, length);
      if (auto notice = read_frame_notice(value)) {
        if (notice_inside(*notice, region_size) &&
            static_cast<unsigned __int128>(notice->offset) + notice->length > region_size) {
          std::abort();  // a byte outside the region would be shown
        }
      }
      g_variant_unref(value);
      break;
    }
    case 2: {
      GVariant* value = variant_of("(tt)", body, length);
      (void)read_channel_end(value);
      (void)read_page_answer(value);
      g_variant_unref(value);
      break;
    }
    default: {
      // Any other type where a notice is expected.
      GVariant* value = variant_of("(ttu)", body, length);
      if (read_frame_notice(value) || read_region_offer(value)) {
        std::abort();
      }
      g_variant_unref(value);
      break;
    }
  }
  return 0;
}
