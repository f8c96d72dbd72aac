// Why the tile codec refused an image or a frame. Plain value; every variant
// has one fixed English text, given by message().
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "qerno/runtime/error.h"
namespace qerno::codec {

struct CodecErrorKinds {
  // Width or height is 0 or above kMaxFrameSide.
  struct BadFrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const BadFrameSize&) const = default;
  };
  // The pixel array does not hold width x height x 4 bytes.
  struct PixelBufferSize {
    std::uint64_t given = 0;
    std::uint64_t expected = 0;
    bool operator==(const PixelBufferSize&) const = default;
  };
  // A tile reaches past the frame, or its width or height is not 1 to 64.
  struct TileOutOfBounds {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const TileOutOfBounds&) const = default;
  };
  // A tile's block is not a valid LZ4 block of exactly the tile's size.
  struct TileSize {
    bool operator==(const TileSize&) const = default;
  };
  // A delta frame arrived before a keyframe of its size.
  struct NeedKeyframe {
    bool operator==(const NeedKeyframe&) const = default;
  };
  // The memory for a keyframe's image (up to 1 GiB) could not be had: an
  // error value rather than a dead process. The viewer treats it like any
  // frame that cannot be applied and asks for a keyframe again.
  struct OutOfMemory {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const OutOfMemory&) const = default;
  };
};

class CodecError
    : public CodecErrorKinds,
      public runtime::ErrorVariant<CodecErrorKinds::BadFrameSize, CodecErrorKinds::PixelBufferSize,
                                   CodecErrorKinds::TileOutOfBounds, CodecErrorKinds::TileSize,
                                   CodecErrorKinds::NeedKeyframe, CodecErrorKinds::OutOfMemory> {
 public:
  using ErrorVariant::ErrorVariant;

  static CodecError bad_frame_size(std::uint32_t width, std::uint32_t height) {
    return BadFrameSize{width, height};
  }
  static CodecError pixel_buffer_size(std::uint64_t given, std::uint64_t expected) {
    return PixelBufferSize{given, expected};
  }
  static CodecError tile_out_of_bounds(std::uint32_t x, std::uint32_t y) {
    return TileOutOfBounds{x, y};
  }
  static CodecError tile_size() { return TileSize{}; }
  static CodecError need_keyframe() { return NeedKeyframe{}; }
  static CodecError out_of_memory(std::uint32_t width, std::uint32_t height) {
    return OutOfMemory{width, height};
  }

  std::string message() const;
};

}  // namespace qerno::codec
