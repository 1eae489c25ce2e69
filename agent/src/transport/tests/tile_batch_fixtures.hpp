#pragma once
// Tile batches for the hub and dispatch tests: full-frame batches of vertical
// strips, partial updates, and batches padded to an exact relay frame size.

#include "transport/frame.hpp"

#include <kavlud/core/video/packets.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlud::test {

inline constexpr std::uint16_t kFrameWidth = 128;
inline constexpr std::uint16_t kFrameHeight = 64;

// `strips` full-height strips covering the frame width; the tile data bytes
// are split evenly and filled with the strip index.
inline std::vector<core::TileRect> strips(std::size_t count, std::size_t data_bytes_total = 0) {
  std::vector<core::TileRect> tiles;
  const auto width = static_cast<std::uint16_t>(kFrameWidth / count);
  for (std::size_t i = 0; i < count; ++i) {
    core::TileRect tile;
    tile.x = static_cast<std::uint16_t>(i * width);
    tile.y = 0;
    tile.w = i + 1 == count ? static_cast<std::uint16_t>(kFrameWidth - tile.x) : width;
    tile.h = kFrameHeight;
    std::size_t bytes = data_bytes_total / count + (i + 1 == count ? data_bytes_total % count : 0);
    if (bytes == 0) bytes = 1;
    tile.data.assign(bytes, static_cast<std::uint8_t>(i));
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

// The payload of a full-frame batch of `count` strips.
inline std::vector<std::uint8_t> full_frame_batch(std::uint32_t id, std::size_t count, std::size_t data_bytes = 0) {
  const auto tiles = strips(count, data_bytes);
  return core::encode_tile_batch(id, kFrameWidth, kFrameHeight, tiles);
}

// A full-frame batch whose type-1 relay frame is exactly `frame_bytes` long.
inline std::vector<std::uint8_t> full_frame_batch_sized(std::uint32_t id, std::size_t count, std::size_t frame_bytes) {
  const std::size_t overhead =
      transport::kRelayFrameHeaderSize + core::tile_batch_header_size + count * core::tile_header_size;
  return full_frame_batch(id, count, frame_bytes - overhead);
}

// A batch updating one 16 x 16 block: not a full refresh.
inline std::vector<std::uint8_t> partial_batch(std::uint32_t id, std::size_t data_bytes = 32) {
  core::TileRect tile{16, 16, 16, 16, std::vector<std::uint8_t>(data_bytes, 0xAB)};
  return core::encode_tile_batch(id, kFrameWidth, kFrameHeight, std::vector<core::TileRect>{tile});
}

inline std::vector<std::uint8_t> video_frame(const std::vector<std::uint8_t>& packet) {
  return transport::encode_relay_frame(transport::FRAME_VIDEO, packet);
}

}  // namespace kavlud::test
