#pragma once
// Byte layouts of the video packets that travel on the video lanes, all
// integers big-endian:
//   "RVP8" / "RVP9"  one encoded frame of the whole picture (read only);
//   "RVFB"           a tile batch: the changed rectangles of one captured
//                    frame, each an independent VP9 frame;
//   "RVFF"           one tile of a batch, for batches too large for one
//                    transport frame.
// Readers take bytes from the peer and never trust them: any fault gives an
// empty result (or false) and the caller drops the packet. Every function is
// pure and safe on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavlud::core {

inline constexpr std::size_t frame_packet_header_size = 13;
inline constexpr std::size_t tile_batch_header_size = 15;
inline constexpr std::size_t tile_header_size = 12;
inline constexpr std::size_t tile_packet_header_size = 28;
// The smallest valid batch: its header and one empty tile.
inline constexpr std::size_t min_tile_batch_size = tile_batch_header_size + tile_header_size;
inline constexpr std::uint16_t max_tiles_per_batch = 256;

enum class VideoCodec : std::uint8_t { Vp8, Vp9 };

// A whole-frame packet; `payload` views the packet's bytes from offset 13 and
// is valid only as long as they are.
struct VideoFramePacket {
  std::uint32_t sequence = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  VideoCodec codec = VideoCodec::Vp9;
  bool keyframe = false;
  std::span<const std::uint8_t> payload;
};

// One encoded tile: its rectangle in frame pixels and one VP9 frame of it.
struct TileRect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const TileRect&, const TileRect&) = default;
};

struct TileBatch {
  std::uint32_t sequence = 0;
  std::uint16_t frame_width = 0;
  std::uint16_t frame_height = 0;
  std::vector<TileRect> tiles;  // in packet order, data copied out

  friend bool operator==(const TileBatch&, const TileBatch&) = default;
};

// One tile of batch `sequence`, index `tile_index` of `tile_count`.
struct TileFragment {
  std::uint32_t sequence = 0;
  std::uint16_t frame_width = 0;
  std::uint16_t frame_height = 0;
  std::uint16_t tile_index = 0;
  std::uint16_t tile_count = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const TileFragment&, const TileFragment&) = default;
};

// Reads an "RVP8"/"RVP9" packet of at least 13 bytes; copies nothing.
[[nodiscard]] std::optional<VideoFramePacket> parse_frame_packet(std::span<const std::uint8_t> packet);

// True for at least 15 bytes starting "RVFB"; the batch itself is not checked.
[[nodiscard]] bool is_tile_batch(std::span<const std::uint8_t> packet);

// True for at least 28 bytes starting "RVFF"; the fragment is not checked.
[[nodiscard]] bool is_tile_packet(std::span<const std::uint8_t> packet);

// True for an "RVP8"/"RVP9" packet of at least 13 bytes or an "RVFB" packet
// of at least 15 bytes. "RVFF" fragments are not video packets: they must be
// reassembled into a batch first.
[[nodiscard]] bool is_video_packet(std::span<const std::uint8_t> packet);

// Reads a whole "RVFB" batch: 1 to 256 tiles that fill the packet exactly.
// Nothing is allocated unless the batch is valid.
[[nodiscard]] std::optional<TileBatch> parse_tile_batch(std::span<const std::uint8_t> packet);

// The frame id of an "RVP8"/"RVP9" packet, or of an "RVFB" batch that
// parse_tile_batch accepts; none otherwise ("RVFF" included).
[[nodiscard]] std::optional<std::uint32_t> packet_frame_id(std::span<const std::uint8_t> packet);

// True for a valid batch whose tiles, ordered by x, are full-height strips at
// y 0 that cover the frame width without gap or overlap (a complete refresh).
[[nodiscard]] bool is_full_frame_tile_batch(std::span<const std::uint8_t> packet);

// Writes an "RVFB" batch into one buffer of the exact size. The caller passes
// 1 to 256 tiles, each with less than 4 GiB of data; debug builds assert
// this, release builds trust the caller.
[[nodiscard]] std::vector<std::uint8_t> encode_tile_batch(std::uint32_t sequence, std::uint16_t frame_width,
                                                         std::uint16_t frame_height,
                                                         std::span<const TileRect> tiles);
// The same bytes, written into `storage` (its contents are dropped), whose
// allocation is kept when it holds the batch: a buffer handed back after
// sending serves the next batch without fresh pages.
[[nodiscard]] std::vector<std::uint8_t> encode_tile_batch(std::uint32_t sequence, std::uint16_t frame_width,
                                                         std::uint16_t frame_height,
                                                         std::span<const TileRect> tiles,
                                                         std::vector<std::uint8_t> storage);

// Reads an "RVFF" fragment: index below count, count at most 256, and the
// packet exactly 28 bytes plus the declared data length.
[[nodiscard]] std::optional<TileFragment> parse_tile_packet(std::span<const std::uint8_t> packet);

// Writes an "RVFF" fragment of 28 + tile data bytes. The tile's data must be
// less than 4 GiB; debug builds assert this.
[[nodiscard]] std::vector<std::uint8_t> encode_tile_packet(std::uint32_t sequence, std::uint16_t frame_width,
                                                          std::uint16_t frame_height, std::uint16_t tile_index,
                                                          std::uint16_t tile_count, const TileRect& tile);

}  // namespace kavlud::core
