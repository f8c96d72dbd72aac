// The worst frame a host can craft for the viewer's frame packing: one
// record full of 1x1 tiles in a checkerboard over a 4096-wide image,
// applied as the viewer session applies it (apply_frame_bounded), with the
// rectangles it then announces.
#pragma once

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qerno/codec/frame_buffer.h"
#include "qerno/proto/envelope.h"
#include "qerno/session/channel.h"

namespace qerno::bench {

inline constexpr std::uint32_t kTinyTilesWidth = 4096;

struct AppliedFrame {
  codec::FrameBuffer image;
  std::vector<codec::Rect> rects;
  std::size_t tiles = 0;
};

// Rows of 1x1 tiles, every other pixel of each row, shifted by one from row
// to row, as many rows as one record holds; the image is as high as that.
inline proto::EncodedFrame tiny_tiles_record() {
  const std::uint8_t pixel[4] = {200, 30, 90, 255};
  std::vector<std::uint8_t> block(static_cast<std::size_t>(LZ4_compressBound(4)));
  block.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(pixel),
                                                             reinterpret_cast<char*>(block.data()),
                                                             4, static_cast<int>(block.size()))));
  proto::EncodedFrame frame{1, kTinyTilesWidth, 1, true, {}};
  auto add_row = [&](std::uint32_t y) {
    for (std::uint32_t x = y % 2; x < kTinyTilesWidth; x += 2) {
      frame.tiles.push_back({x, y, 1, 1, block});
    }
  };
  auto record_bytes = [&] {
    proto::PeerMessage message = proto::peer::Frame{std::move(frame)};
    auto encoded = proto::encode_message(message);  // fails above the frame limit
    const std::size_t bytes = encoded ? encoded->size() : SIZE_MAX;
    frame = std::move(std::get<proto::peer::Frame>(message).frame);
    return bytes;
  };
  // The first row tells what a row costs; later rows' larger positions take
  // more bytes, so rows are dropped until the record fits.
  add_row(0);
  const std::size_t row_bytes = record_bytes();
  std::uint32_t rows = static_cast<std::uint32_t>(session::kMaxRecordPlaintextBytes / row_bytes);
  for (std::uint32_t y = 1; y < rows; ++y) {
    add_row(y);
  }
  for (;;) {
    frame.height = rows;
    if (record_bytes() <= session::kMaxRecordPlaintextBytes) {
      break;
    }
    --rows;
    frame.tiles.resize(frame.tiles.size() - kTinyTilesWidth / 2);
  }
  return frame;
}

// That record applied as the session applies it.
inline AppliedFrame tiny_tiles_frame() {
  const proto::EncodedFrame frame = tiny_tiles_record();
  AppliedFrame applied;
  applied.tiles = frame.tiles.size();
  auto rects = codec::apply_frame_bounded(applied.image, frame);
  if (!rects) {
    throw std::runtime_error(rects.error().message());
  }
  applied.rects = std::move(*rects);
  return applied;
}

}  // namespace qerno::bench
