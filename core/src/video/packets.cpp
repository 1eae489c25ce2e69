#include "kavlud/core/video/packets.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

namespace kavlud::core {
namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 4> magic_vp8{'R', 'V', 'P', '8'};
constexpr std::array<std::uint8_t, 4> magic_vp9{'R', 'V', 'P', '9'};
constexpr std::array<std::uint8_t, 4> magic_batch{'R', 'V', 'F', 'B'};
constexpr std::array<std::uint8_t, 4> magic_fragment{'R', 'V', 'F', 'F'};

bool starts_with(Span bytes, const std::array<std::uint8_t, 4>& magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Callers have checked the bounds; these only assemble the big-endian value.
std::uint16_t read_u16(Span bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(Span bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Appends to a buffer whose exact final size was reserved up front, so the
// writers fill one allocation and never zero-fill the tile data first.
class PacketWriter {
 public:
  explicit PacketWriter(std::size_t size) { out_.reserve(size); }
  // Writes into `storage`, keeping its allocation when it is large enough.
  PacketWriter(std::size_t size, std::vector<std::uint8_t> storage) : out_(std::move(storage)) {
    out_.clear();
    out_.reserve(size);
  }

  void bytes(Span data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) {
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
  }
  void tile_rect(const TileRect& tile) {
    u16(tile.x);
    u16(tile.y);
    u16(tile.w);
    u16(tile.h);
  }

  std::vector<std::uint8_t> finish() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// One tile of a batch as it lies in the packet; `data` views the packet.
struct TileView {
  std::uint16_t x, y, w, h;
  Span data;
};

struct BatchHeader {
  std::uint32_t sequence;
  std::uint16_t frame_width;
  std::uint16_t frame_height;
  std::uint16_t tile_count;
};

// Reads the batch header and walks every tile, handing each to `on_tile` in
// packet order. Returns the header only if the whole batch is valid; a batch
// that fails part-way has already shown its first tiles to `on_tile`, so
// callers that keep anything must walk once to validate first.
template <typename OnTile>
std::optional<BatchHeader> walk_tile_batch(Span packet, OnTile&& on_tile) {
  if (!is_tile_batch(packet)) return std::nullopt;
  const BatchHeader header{read_u32(packet, 5), read_u16(packet, 9), read_u16(packet, 11),
                           read_u16(packet, 13)};
  if (header.tile_count == 0 || header.tile_count > max_tiles_per_batch) return std::nullopt;
  if (packet.size() < min_tile_batch_size) return std::nullopt;

  std::size_t at = tile_batch_header_size;
  for (std::uint16_t i = 0; i < header.tile_count; ++i) {
    if (packet.size() - at < tile_header_size) return std::nullopt;
    const std::size_t length = read_u32(packet, at + 8);
    const std::size_t data_at = at + tile_header_size;
    // Compared against what remains, so a length near 4 GiB cannot wrap.
    if (length > packet.size() - data_at) return std::nullopt;
    on_tile(TileView{read_u16(packet, at), read_u16(packet, at + 2), read_u16(packet, at + 4),
                     read_u16(packet, at + 6), packet.subspan(data_at, length)});
    at = data_at + length;
  }
  if (at != packet.size()) return std::nullopt;
  return header;
}

std::optional<BatchHeader> validate_tile_batch(Span packet) {
  return walk_tile_batch(packet, [](const TileView&) {});
}

}  // namespace

std::optional<VideoFramePacket> parse_frame_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < frame_packet_header_size) return std::nullopt;
  VideoFramePacket frame;
  if (starts_with(packet, magic_vp8)) {
    frame.codec = VideoCodec::Vp8;
  } else if (starts_with(packet, magic_vp9)) {
    frame.codec = VideoCodec::Vp9;
  } else {
    return std::nullopt;
  }
  frame.keyframe = (packet[4] & 0x01) != 0;
  frame.sequence = read_u32(packet, 5);
  frame.width = read_u16(packet, 9);
  frame.height = read_u16(packet, 11);
  frame.payload = packet.subspan(frame_packet_header_size);
  return frame;
}

bool is_tile_batch(std::span<const std::uint8_t> packet) {
  return packet.size() >= tile_batch_header_size && starts_with(packet, magic_batch);
}

bool is_tile_packet(std::span<const std::uint8_t> packet) {
  return packet.size() >= tile_packet_header_size && starts_with(packet, magic_fragment);
}

bool is_video_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() >= frame_packet_header_size &&
      (starts_with(packet, magic_vp8) || starts_with(packet, magic_vp9))) {
    return true;
  }
  return is_tile_batch(packet);
}

std::optional<TileBatch> parse_tile_batch(std::span<const std::uint8_t> packet) {
  // Validate before allocating, so a hostile packet costs no allocation.
  const auto header = validate_tile_batch(packet);
  if (!header) return std::nullopt;

  TileBatch batch{header->sequence, header->frame_width, header->frame_height, {}};
  batch.tiles.reserve(header->tile_count);
  walk_tile_batch(packet, [&](const TileView& tile) {
    batch.tiles.push_back(
        TileRect{tile.x, tile.y, tile.w, tile.h, std::vector<std::uint8_t>(tile.data.begin(), tile.data.end())});
  });
  return batch;
}

std::optional<std::uint32_t> packet_frame_id(std::span<const std::uint8_t> packet) {
  if (const auto frame = parse_frame_packet(packet)) return frame->sequence;
  if (const auto header = validate_tile_batch(packet)) return header->sequence;
  return std::nullopt;
}

bool is_full_frame_tile_batch(std::span<const std::uint8_t> packet) {
  struct Strip {
    std::uint16_t x, y, w, h;
  };
  std::array<Strip, max_tiles_per_batch> strips;
  std::size_t count = 0;
  const auto header = walk_tile_batch(packet, [&](const TileView& tile) {
    // The walk stops at the header's count, which is at most 256.
    strips[count++] = Strip{tile.x, tile.y, tile.w, tile.h};
  });
  if (!header) return false;

  const auto sorted = std::span(strips).first(count);
  std::sort(sorted.begin(), sorted.end(), [](const Strip& a, const Strip& b) { return a.x < b.x; });
  std::uint32_t edge = 0;
  for (const Strip& strip : sorted) {
    if (strip.x != edge || strip.y != 0 || strip.h != header->frame_height || strip.w == 0) return false;
    if (edge + strip.w > std::numeric_limits<std::uint16_t>::max()) return false;
    edge += strip.w;
  }
  return edge == header->frame_width;
}

std::vector<std::uint8_t> encode_tile_batch(std::uint32_t sequence, std::uint16_t frame_width,
                                            std::uint16_t frame_height, std::span<const TileRect> tiles) {
  return encode_tile_batch(sequence, frame_width, frame_height, tiles, {});
}

std::vector<std::uint8_t> encode_tile_batch(std::uint32_t sequence, std::uint16_t frame_width,
                                            std::uint16_t frame_height, std::span<const TileRect> tiles,
                                            std::vector<std::uint8_t> storage) {
  assert(!tiles.empty() && tiles.size() <= max_tiles_per_batch);
  std::size_t size = tile_batch_header_size;
  for (const TileRect& tile : tiles) {
    assert(tile.data.size() <= std::numeric_limits<std::uint32_t>::max());
    size += tile_header_size + tile.data.size();
  }

  PacketWriter out(size, std::move(storage));
  out.bytes(magic_batch);
  out.u8(0);
  out.u32(sequence);
  out.u16(frame_width);
  out.u16(frame_height);
  out.u16(static_cast<std::uint16_t>(tiles.size()));
  for (const TileRect& tile : tiles) {
    out.tile_rect(tile);
    out.u32(static_cast<std::uint32_t>(tile.data.size()));
    out.bytes(tile.data);
  }
  return std::move(out).finish();
}

std::optional<TileFragment> parse_tile_packet(std::span<const std::uint8_t> packet) {
  if (!is_tile_packet(packet)) return std::nullopt;
  TileFragment fragment;
  fragment.sequence = read_u32(packet, 4);
  fragment.frame_width = read_u16(packet, 8);
  fragment.frame_height = read_u16(packet, 10);
  fragment.tile_index = read_u16(packet, 12);
  fragment.tile_count = read_u16(packet, 14);
  fragment.x = read_u16(packet, 16);
  fragment.y = read_u16(packet, 18);
  fragment.w = read_u16(packet, 20);
  fragment.h = read_u16(packet, 22);
  const std::size_t length = read_u32(packet, 24);
  if (fragment.tile_index >= fragment.tile_count || fragment.tile_count > max_tiles_per_batch) {
    return std::nullopt;
  }
  if (packet.size() - tile_packet_header_size != length) return std::nullopt;
  const auto data = packet.subspan(tile_packet_header_size);
  fragment.payload.assign(data.begin(), data.end());
  return fragment;
}

std::vector<std::uint8_t> encode_tile_packet(std::uint32_t sequence, std::uint16_t frame_width,
                                             std::uint16_t frame_height, std::uint16_t tile_index,
                                             std::uint16_t tile_count, const TileRect& tile) {
  assert(tile.data.size() <= std::numeric_limits<std::uint32_t>::max());
  PacketWriter out(tile_packet_header_size + tile.data.size());
  out.bytes(magic_fragment);
  out.u32(sequence);
  out.u16(frame_width);
  out.u16(frame_height);
  out.u16(tile_index);
  out.u16(tile_count);
  out.tile_rect(tile);
  out.u32(static_cast<std::uint32_t>(tile.data.size()));
  out.bytes(tile.data);
  return std::move(out).finish();
}

}  // namespace kavlud::core
