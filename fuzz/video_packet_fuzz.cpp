// Feeds arbitrary bytes to every video packet reader, as a peer could, and
// checks what the readers promise beyond not crashing: an accepted batch or
// fragment writes back to the same bytes, a frame's payload stays inside the
// packet, and the quick tests agree with the full parsers.

#include "kavlud/core/video/packets.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_frame(std::span<const std::uint8_t> packet) {
  const auto frame = kavlud::core::parse_frame_packet(packet);
  if (!frame) return;
  require(frame->payload.data() == packet.data() + 13 && frame->payload.size() == packet.size() - 13);
  require(kavlud::core::is_video_packet(packet));
  require(kavlud::core::packet_frame_id(packet) == frame->sequence);
}

void check_batch(std::span<const std::uint8_t> packet) {
  const auto batch = kavlud::core::parse_tile_batch(packet);
  const bool full = kavlud::core::is_full_frame_tile_batch(packet);
  if (!batch) {
    require(!full);
    if (!kavlud::core::parse_frame_packet(packet)) require(!kavlud::core::packet_frame_id(packet));
    return;
  }
  require(kavlud::core::is_tile_batch(packet) && kavlud::core::is_video_packet(packet));
  require(kavlud::core::packet_frame_id(packet) == batch->sequence);

  std::vector<std::uint8_t> expected(packet.begin(), packet.end());
  expected[4] = 0;  // the reserved byte is ignored when read and written as 0
  require(kavlud::core::encode_tile_batch(batch->sequence, batch->frame_width, batch->frame_height, batch->tiles) ==
          expected);

  // The full-frame answer, worked out a second way: strips sorted by x must
  // each start where the previous one ended.
  auto tiles = batch->tiles;
  std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  std::uint32_t edge = 0;
  bool strips = true;
  for (const auto& tile : tiles) {
    strips = strips && tile.x == edge && tile.y == 0 && tile.h == batch->frame_height && tile.w > 0 &&
             edge + tile.w <= 65535;
    edge += tile.w;
  }
  require(full == (strips && edge == batch->frame_width));
}

void check_fragment(std::span<const std::uint8_t> packet) {
  const auto fragment = kavlud::core::parse_tile_packet(packet);
  if (!fragment) return;
  require(kavlud::core::is_tile_packet(packet) && !kavlud::core::is_video_packet(packet));
  require(!kavlud::core::packet_frame_id(packet));
  require(fragment->tile_index < fragment->tile_count && fragment->tile_count <= 256);
  const kavlud::core::TileRect tile{fragment->x, fragment->y, fragment->w, fragment->h, fragment->payload};
  require(kavlud::core::encode_tile_packet(fragment->sequence, fragment->frame_width, fragment->frame_height,
                                           fragment->tile_index, fragment->tile_count,
                                           tile) == std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so any read past the end is caught even
  // when libFuzzer's own buffer happens to be larger.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> packet(bytes);
  check_frame(packet);
  check_batch(packet);
  check_fragment(packet);
  return 0;
}
