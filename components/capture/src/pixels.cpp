#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define QERNO_CAPTURE_X86_PACK 1
#endif

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "qerno/capture/capture_service.h"

namespace qerno::capture {

namespace {

constexpr std::uint32_t kRgbaBytes = 4;
constexpr std::uint8_t kOpaque = 255;

// Byte index of an 8-bit channel inside a pixel, or -1 when the mask is not
// one whole byte of it.
int channel_byte(std::uint32_t mask, const PixelLayout& layout) {
  const int shift = std::countr_zero(mask);
  if (mask == 0 || shift % 8 != 0 || (mask >> shift) != 0xffU) {
    return -1;
  }
  const int from_low = shift / 8;
  if (from_low >= static_cast<int>(layout.bytes_per_pixel)) {
    return -1;
  }
  return layout.most_significant_first ? static_cast<int>(layout.bytes_per_pixel) - 1 - from_low
                                       : from_low;
}

// Red and blue swapped, green kept, the fourth byte made 255; on the 32-bit
// words of a little-endian machine.
constexpr std::uint32_t kGreen = 0x0000ff00U;
constexpr std::uint32_t kLowByte = 0x000000ffU;
constexpr std::uint32_t kAlpha = 0xff000000U;

#if defined(QERNO_CAPTURE_X86_PACK)

// Packs pixels 8 at a time and returns how many it packed. One byte shuffle
// does the swap, so the loop keeps up with the memory it streams through,
// where SSE2's shifts and masks fall behind a plain copy of the frame.
__attribute__((target("avx2"))) std::uint32_t pack_bgrx_avx2(const std::uint8_t* from,
                                                             std::uint8_t* to,
                                                             std::uint32_t width) {
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                        0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(kAlpha));
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + std::size_t{x} * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + std::size_t{x} * 4),
                        _mm256_or_si256(_mm256_shuffle_epi8(v, swap), alpha));
  }
  return x;
}

// Packs pixels 4 at a time with SSE2 (every x86-64); returns how many.
std::uint32_t pack_bgrx_sse2(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width) {
  const __m128i green = _mm_set1_epi32(static_cast<int>(kGreen));
  const __m128i low = _mm_set1_epi32(static_cast<int>(kLowByte));
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(kAlpha));
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + std::size_t{x} * 4));
    const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
    const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
    const __m128i out =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(v, green), red), _mm_or_si128(blue, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + std::size_t{x} * 4), out);
  }
  return x;
}

bool has_avx2() {
  static const bool present = __builtin_cpu_supports("avx2") != 0;
  return present;
}

#endif

// The common case (X11 on little-endian machines, GDI): blue, green, red,
// padding. Vectorised where the processor allows; the scalar loop does the
// rest of the row.
void pack_bgrx_row(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width) {
  std::uint32_t x = 0;
#if defined(QERNO_CAPTURE_X86_PACK)
  x = has_avx2() ? pack_bgrx_avx2(from, to, width) : pack_bgrx_sse2(from, to, width);
#endif
  for (; x < width; ++x) {
    std::uint32_t v;
    std::memcpy(&v, from + std::size_t{x} * 4, 4);
    const std::uint32_t out =
        ((v >> 16) & kLowByte) | (v & kGreen) | ((v & kLowByte) << 16) | kAlpha;
    std::memcpy(to + std::size_t{x} * 4, &out, 4);
  }
}

}  // namespace

std::expected<void, std::string> to_rgba(const PlatformImage& image, CapturedImage& into) {
  const PixelLayout& layout = image.layout;
  if (layout.bytes_per_pixel != 3 && layout.bytes_per_pixel != 4) {
    return std::unexpected("unsupported pixel size of " + std::to_string(layout.bytes_per_pixel) +
                           " bytes");
  }
  const int red = channel_byte(layout.red_mask, layout);
  const int green = channel_byte(layout.green_mask, layout);
  const int blue = channel_byte(layout.blue_mask, layout);
  if (red < 0 || green < 0 || blue < 0 || red == green || green == blue || red == blue) {
    return std::unexpected(std::string("unsupported pixel format"));
  }
  const std::size_t row_bytes = std::size_t{image.width} * layout.bytes_per_pixel;
  if (image.height > 0 &&
      (image.stride < row_bytes ||
       image.bytes.size() < image.stride * (std::size_t{image.height} - 1) + row_bytes)) {
    return std::unexpected(std::string("captured image is shorter than its size"));
  }

  into.width = image.width;
  into.height = image.height;
  // Every byte is overwritten below, so a buffer of the right size (the
  // usual case: the caller hands back last frame's) is not touched twice; a
  // new one is zero-filled once, when it grows.
  into.pixels.resize(std::size_t{image.width} * image.height * kRgbaBytes);
  const bool bgrx = std::endian::native == std::endian::little && layout.bytes_per_pixel == 4 &&
                    red == 2 && green == 1 && blue == 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* from = image.bytes.data() + image.stride * y;
    std::uint8_t* to = into.pixels.data() + std::size_t{y} * image.width * kRgbaBytes;
    if (bgrx) {
      pack_bgrx_row(from, to, image.width);
      continue;
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = from + std::size_t{x} * layout.bytes_per_pixel;
      std::uint8_t* q = to + std::size_t{x} * kRgbaBytes;
      q[0] = p[red];
      q[1] = p[green];
      q[2] = p[blue];
      q[3] = kOpaque;
    }
  }
  return {};
}

std::expected<CapturedImage, std::string> to_rgba(const PlatformImage& image) {
  CapturedImage out;
  if (auto packed = to_rgba(image, out); !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  return out;
}

}  // namespace qerno::capture
