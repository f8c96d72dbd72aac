#include "qerno/codec/codec_error.h"

#include <string>
#include <variant>

namespace qerno::codec {

namespace {

struct Texts {
  std::string operator()(const CodecError::BadFrameSize& e) const {
    return "bad frame size " + std::to_string(e.width) + "x" + std::to_string(e.height);
  }
  std::string operator()(const CodecError::PixelBufferSize& e) const {
    return "pixel buffer is " + std::to_string(e.given) + " bytes, expected " +
           std::to_string(e.expected);
  }
  std::string operator()(const CodecError::TileOutOfBounds& e) const {
    return "tile at " + std::to_string(e.x) + "," + std::to_string(e.y) +
           " is outside the frame or misaligned";
  }
  std::string operator()(const CodecError::TileSize&) const {
    return "tile data does not decompress to its size";
  }
  std::string operator()(const CodecError::NeedKeyframe&) const {
    return "a keyframe is needed first";
  }
  std::string operator()(const CodecError::OutOfMemory& e) const {
    return "not enough memory for a " + std::to_string(e.width) + "x" + std::to_string(e.height) +
           " frame";
  }
};

}  // namespace

std::string CodecError::message() const {
  return std::visit(Texts{}, variant());
}

}  // namespace qerno::codec
