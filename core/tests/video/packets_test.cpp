#include "kavlud/core/video/packets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes packets by hand, so the tests check the layout itself rather than
// the library's writers against its own readers.
class Builder {
 public:
  Builder& text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Builder& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Builder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Builder& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Builder& fill(std::size_t n, std::uint8_t v) {
    out_.insert(out_.end(), n, v);
    return *this;
  }
  Builder& tile(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t length,
                std::size_t data_present) {
    u16(x).u16(y).u16(w).u16(h).u32(length);
    for (std::size_t i = 0; i < data_present; ++i) u8(static_cast<std::uint8_t>(i * 7 + 1));
    return *this;
  }
  Builder& tile(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t length) {
    return tile(x, y, w, h, length, length);
  }
  Builder& batch_header(std::uint16_t count, std::uint32_t sequence = 0x01020304) {
    return text("RVFB").u8(0).u32(sequence).u16(1920).u16(1080).u16(count);
  }
  Bytes build() const { return out_; }

 private:
  Bytes out_;
};

Bytes data_of(std::size_t n, std::uint8_t seed) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 31);
  return data;
}

// ---- Whole frames ------------------------------------------------------------

TEST(FramePacket, ReadsHeaderFieldsAndViewsThePayload) {
  struct Case {
    const char* name;
    Bytes packet;
    VideoCodec codec;
    bool keyframe;
    std::size_t payload_size;
  };
  const Case cases[] = {
      {"empty RVP9", Builder().text("RVP9").u8(0).u32(0xA1B2C3D4).u16(0x0780).u16(0x0438).build(), VideoCodec::Vp9,
       false, 0},
      {"RVP8 keyframe", Builder().text("RVP8").u8(1).u32(0xA1B2C3D4).u16(0x0780).u16(0x0438).fill(5, 9).build(),
       VideoCodec::Vp8, true, 5},
      {"flags 0x03", Builder().text("RVP9").u8(3).u32(0xA1B2C3D4).u16(0x0780).u16(0x0438).fill(1, 9).build(),
       VideoCodec::Vp9, true, 1},
      {"other bits only", Builder().text("RVP9").u8(0xFE).u32(0xA1B2C3D4).u16(0x0780).u16(0x0438).build(),
       VideoCodec::Vp9, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = parse_frame_packet(c.packet);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->sequence, 0xA1B2C3D4u);
    EXPECT_EQ(frame->width, 1920);
    EXPECT_EQ(frame->height, 1080);
    EXPECT_EQ(frame->codec, c.codec);
    EXPECT_EQ(frame->keyframe, c.keyframe);
    EXPECT_EQ(frame->payload.size(), c.payload_size);
    EXPECT_EQ(frame->payload.data(), c.packet.data() + 13) << "the payload must view the packet, not a copy";
    EXPECT_TRUE(is_video_packet(c.packet));
    EXPECT_EQ(packet_frame_id(c.packet), 0xA1B2C3D4u);
  }
}

TEST(FramePacket, RejectsShortPacketsAndOtherMagics) {
  const Bytes full = Builder().text("RVP9").u8(1).u32(7).u16(640).u16(480).build();
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parse_frame_packet(prefix).has_value()) << n << " bytes";
    EXPECT_FALSE(packet_frame_id(prefix).has_value()) << n << " bytes";
    EXPECT_FALSE(is_video_packet(prefix)) << n << " bytes";
  }
  for (std::string_view magic : {"RVP7", "rvp9", "RVFB", "RVFF", "XVP9"}) {
    const Bytes packet = Builder().text(magic).u8(1).u32(7).u16(640).u16(480).fill(20, 0).build();
    EXPECT_FALSE(parse_frame_packet(packet).has_value()) << magic;
  }
}

// ---- Tile batches ------------------------------------------------------------

TEST(TileBatch, WritesTheExactLayout) {
  const TileRect tiles[] = {{0x0102, 0x0304, 0x0506, 0x0708, {0xAA, 0xBB}}, {1, 2, 3, 4, {}}};
  const Bytes expected = Builder()
                             .text("RVFB")
                             .u8(0)
                             .u32(0xDEADBEEF)
                             .u16(160)
                             .u16(90)
                             .u16(2)
                             .u16(0x0102)
                             .u16(0x0304)
                             .u16(0x0506)
                             .u16(0x0708)
                             .u32(2)
                             .u8(0xAA)
                             .u8(0xBB)
                             .u16(1)
                             .u16(2)
                             .u16(3)
                             .u16(4)
                             .u32(0)
                             .build();
  EXPECT_EQ(encode_tile_batch(0xDEADBEEF, 160, 90, tiles), expected);

  // Written into a used buffer: the same bytes whatever it held, and its
  // allocation is kept when it is large enough.
  for (const std::size_t held : {std::size_t{0}, std::size_t{3}, expected.size(), std::size_t{4096}}) {
    Bytes storage(held, 0xEE);
    const std::uint8_t* const storage_data = storage.data();
    const Bytes packet = encode_tile_batch(0xDEADBEEF, 160, 90, tiles, std::move(storage));
    EXPECT_EQ(packet, expected) << held;
    if (held >= expected.size()) {
      EXPECT_EQ(packet.data(), storage_data) << held;
    }
  }
}

TEST(TileBatch, RoundTripsEveryTileCountFromOneTo256) {
  struct Case {
    const char* name;
    std::vector<TileRect> tiles;
  };
  std::vector<TileRect> many;
  for (std::uint16_t i = 0; i < 256; ++i) {
    many.push_back({static_cast<std::uint16_t>(i * 8), static_cast<std::uint16_t>(i), 8, 1080,
                    data_of(i % 5 == 0 ? 0 : i, static_cast<std::uint8_t>(i))});
  }
  const Case cases[] = {
      {"one empty tile", {{0, 0, 0, 0, {}}}},
      {"one tile", {{10, 20, 64, 64, data_of(300, 1)}}},
      {"order kept", {{500, 0, 64, 64, data_of(3, 2)}, {0, 0, 64, 64, data_of(4, 3)}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, {}}}},
      {"256 tiles", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = encode_tile_batch(0xFFFFFFFF, 0xFFFF, 1080, c.tiles);
    std::size_t expected_size = 15;
    for (const auto& t : c.tiles) expected_size += 12 + t.data.size();
    EXPECT_EQ(packet.size(), expected_size);
    EXPECT_EQ(packet[4], 0) << "reserved byte";

    const auto batch = parse_tile_batch(packet);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(*batch, (TileBatch{0xFFFFFFFF, 0xFFFF, 1080, c.tiles}));
    EXPECT_TRUE(is_tile_batch(packet));
    EXPECT_TRUE(is_video_packet(packet));
    EXPECT_EQ(packet_frame_id(packet), 0xFFFFFFFFu);
  }
}

TEST(TileBatch, IgnoresTheReservedByte) {
  Bytes packet = Builder().batch_header(1).tile(0, 0, 8, 8, 3).build();
  packet[4] = 0xFF;
  const auto batch = parse_tile_batch(packet);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->sequence, 0x01020304u);
  ASSERT_EQ(batch->tiles.size(), 1u);
  EXPECT_EQ(batch->tiles[0].data, (Bytes{1, 8, 15}));
}

TEST(TileBatch, RejectsEveryTruncation) {
  // Two tiles, so the cuts fall inside the batch header, inside each tile
  // header, inside each tile's data and on each boundary between them.
  const Bytes full = Builder().batch_header(2).tile(0, 0, 100, 90, 5).tile(100, 0, 60, 90, 4).build();
  ASSERT_TRUE(parse_tile_batch(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parse_tile_batch(prefix).has_value()) << n << " bytes";
    EXPECT_FALSE(packet_frame_id(prefix).has_value()) << n << " bytes";
    EXPECT_FALSE(is_full_frame_tile_batch(prefix)) << n << " bytes";
  }
}

TEST(TileBatch, RejectsMalformedBatches) {
  Builder too_many = Builder().batch_header(257);
  for (int i = 0; i < 257; ++i) too_many.tile(0, 0, 1, 1, 1);
  Bytes wrong_magic = Builder().batch_header(1).tile(0, 0, 8, 8, 2).build();
  wrong_magic[3] = 'F';

  const std::pair<const char*, Bytes> cases[] = {
      {"header only, count 0", Builder().batch_header(0).build()},
      {"count 0 with a tile after", Builder().batch_header(0).tile(0, 0, 8, 8, 2).build()},
      {"count 1, header only", Builder().batch_header(1).build()},
      {"257 consistent tiles", too_many.build()},
      {"count 0xFFFF", Builder().batch_header(0xFFFF).tile(0, 0, 8, 8, 2).build()},
      {"count above the tiles present", Builder().batch_header(3).tile(0, 0, 8, 8, 2).tile(8, 0, 8, 8, 2).build()},
      {"count below the tiles present", Builder().batch_header(1).tile(0, 0, 8, 8, 2).tile(8, 0, 8, 8, 2).build()},
      {"one trailing byte", Builder().batch_header(1).tile(0, 0, 8, 8, 2).u8(0).build()},
      {"a partial tile header left over", Builder().batch_header(1).tile(0, 0, 8, 8, 0).fill(11, 0).build()},
      {"data one past the end", Builder().batch_header(1).tile(0, 0, 8, 8, 3, 2).build()},
      {"data length 0xFFFFFFFF", Builder().batch_header(1).tile(0, 0, 8, 8, 0xFFFFFFFF, 40).build()},
      {"second tile's length wraps", Builder().batch_header(2).tile(0, 0, 8, 8, 1).tile(8, 0, 8, 8, 0xFFFFFFF3, 3).build()},
      {"wrong magic", wrong_magic},
  };
  for (const auto& [name, packet] : cases) {
    EXPECT_FALSE(parse_tile_batch(packet).has_value()) << name;
    EXPECT_FALSE(packet_frame_id(packet).has_value()) << name;
    EXPECT_FALSE(is_full_frame_tile_batch(packet)) << name;
  }
}

TEST(TileBatch, EncoderAssertsTheTileCount) {
  const std::vector<TileRect> none;
  const std::vector<TileRect> too_many(257, TileRect{0, 0, 1, 1, {}});
  EXPECT_DEBUG_DEATH((void)encode_tile_batch(1, 8, 8, none), "");
  EXPECT_DEBUG_DEATH((void)encode_tile_batch(1, 8, 8, too_many), "");
}

// ---- Packet classification ---------------------------------------------------

TEST(PacketKind, ClassifiesByMagicAndMinimumLength) {
  struct Case {
    const char* name;
    Bytes packet;
    bool video, batch, fragment;
  };
  const Case cases[] = {
      {"empty", {}, false, false, false},
      {"RVP8, 13 bytes", Builder().text("RVP8").fill(9, 0).build(), true, false, false},
      {"RVP9, 12 bytes", Builder().text("RVP9").fill(8, 0).build(), false, false, false},
      {"RVFB, 15 bytes", Builder().text("RVFB").fill(11, 0).build(), true, true, false},
      {"RVFB, 14 bytes", Builder().text("RVFB").fill(10, 0).build(), false, false, false},
      {"RVFF, 28 bytes", Builder().text("RVFF").fill(24, 0).build(), false, false, true},
      {"RVFF, 27 bytes", Builder().text("RVFF").fill(23, 0).build(), false, false, false},
      {"other magic", Builder().text("RVPX").fill(40, 0).build(), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_video_packet(c.packet), c.video) << c.name;
    EXPECT_EQ(is_tile_batch(c.packet), c.batch) << c.name;
    EXPECT_EQ(is_tile_packet(c.packet), c.fragment) << c.name;
  }
}

TEST(PacketKind, FragmentsCarryNoFrameId) {
  const Bytes fragment = encode_tile_packet(42, 160, 90, 0, 1, TileRect{0, 0, 160, 90, {1, 2}});
  ASSERT_TRUE(parse_tile_packet(fragment).has_value());
  EXPECT_FALSE(packet_frame_id(fragment).has_value());
  EXPECT_FALSE(is_video_packet(fragment));
  EXPECT_FALSE(is_full_frame_tile_batch(fragment));
}

// ---- Full-frame batches ------------------------------------------------------

struct Strip {
  std::uint16_t x, y, w, h;
};

Bytes batch_of(std::uint16_t frame_width, std::uint16_t frame_height, const std::vector<Strip>& strips) {
  std::vector<TileRect> tiles;
  for (const Strip& s : strips) tiles.push_back({s.x, s.y, s.w, s.h, {0x55}});
  return encode_tile_batch(9, frame_width, frame_height, tiles);
}

TEST(FullFrameBatch, RequiresFullHeightStripsCoveringTheWidth) {
  struct Case {
    const char* name;
    std::uint16_t frame_width;
    std::vector<Strip> strips;
    bool full;
  };
  const Case cases[] = {
      {"two strips", 160, {{0, 0, 100, 90}, {100, 0, 60, 90}}, true},
      {"two strips, reversed", 160, {{100, 0, 60, 90}, {0, 0, 100, 90}}, true},
      {"one strip", 160, {{0, 0, 160, 90}}, true},
      {"widths sum to 159", 160, {{0, 0, 100, 90}, {100, 0, 59, 90}}, false},
      {"wider than the frame", 160, {{0, 0, 100, 90}, {100, 0, 61, 90}}, false},
      {"gap", 160, {{0, 0, 99, 90}, {100, 0, 60, 90}}, false},
      {"overlap", 160, {{0, 0, 100, 90}, {99, 0, 61, 90}}, false},
      {"same x twice", 160, {{0, 0, 160, 90}, {0, 0, 160, 90}}, false},
      {"non-zero y", 160, {{0, 0, 100, 90}, {100, 1, 60, 90}}, false},
      {"shorter h", 160, {{0, 0, 100, 90}, {100, 0, 60, 89}}, false},
      {"taller h", 160, {{0, 0, 100, 91}, {100, 0, 60, 90}}, false},
      {"empty strip", 160, {{0, 0, 100, 90}, {100, 0, 0, 90}, {100, 0, 60, 90}}, false},
      {"not starting at 0", 160, {{1, 0, 159, 90}}, false},
      {"frame width 0", 0, {{0, 0, 1, 90}}, false},
      {"edge at 65535", 65535, {{0, 0, 40000, 90}, {40000, 0, 25535, 90}}, true},
      {"edge past 65535", 65535, {{0, 0, 40000, 90}, {40000, 0, 30000, 90}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_full_frame_tile_batch(batch_of(c.frame_width, 90, c.strips)), c.full) << c.name;
  }
}

TEST(FullFrameBatch, ManyStripsInAnyOrder) {
  std::vector<Strip> strips;
  for (std::uint16_t i = 0; i < 256; ++i) strips.push_back({static_cast<std::uint16_t>((255 - i) * 10), 0, 10, 90});
  EXPECT_TRUE(is_full_frame_tile_batch(batch_of(2560, 90, strips)));
  EXPECT_FALSE(is_full_frame_tile_batch(batch_of(2561, 90, strips)));
}

TEST(FullFrameBatch, AnInvalidBatchIsNotFullFrame) {
  Bytes packet = batch_of(160, 90, {{0, 0, 160, 90}});
  ASSERT_TRUE(is_full_frame_tile_batch(packet));
  packet.push_back(0);
  EXPECT_FALSE(is_full_frame_tile_batch(packet));
}

// ---- Single tiles ------------------------------------------------------------

TEST(TileFragment, WritesTheExactLayout) {
  const Bytes expected = Builder()
                             .text("RVFF")
                             .u32(0xCAFEF00D)
                             .u16(3840)
                             .u16(2160)
                             .u16(2)
                             .u16(3)
                             .u16(0x1112)
                             .u16(0x1314)
                             .u16(0x1516)
                             .u16(0x1718)
                             .u32(3)
                             .u8(7)
                             .u8(8)
                             .u8(9)
                             .build();
  EXPECT_EQ(encode_tile_packet(0xCAFEF00D, 3840, 2160, 2, 3, TileRect{0x1112, 0x1314, 0x1516, 0x1718, {7, 8, 9}}),
            expected);
}

TEST(TileFragment, RoundTripsValidIndexAndCount) {
  struct Case {
    std::uint16_t index, count;
    std::size_t data_size;
  };
  const Case cases[] = {{0, 1, 0}, {2, 3, 17}, {255, 256, 1000}, {0, 256, 1}};
  for (const Case& c : cases) {
    const TileRect tile{7, 8, 640, 2160, data_of(c.data_size, 4)};
    const Bytes packet = encode_tile_packet(0x80000001, 3840, 2160, c.index, c.count, tile);
    EXPECT_EQ(packet.size(), 28 + c.data_size);
    EXPECT_TRUE(is_tile_packet(packet));
    const auto fragment = parse_tile_packet(packet);
    ASSERT_TRUE(fragment.has_value()) << c.index << " of " << c.count;
    EXPECT_EQ(*fragment, (TileFragment{0x80000001, 3840, 2160, c.index, c.count, 7, 8, 640, 2160, tile.data}));
  }
}

TEST(TileFragment, RejectsMalformedFragments) {
  const auto fragment = [](std::uint16_t index, std::uint16_t count, std::uint32_t length, std::size_t present) {
    Builder b;
    b.text("RVFF").u32(5).u16(160).u16(90).u16(index).u16(count).u16(0).u16(0).u16(160).u16(90).u32(length);
    return b.fill(present, 0x33).build();
  };
  Bytes wrong_magic = fragment(0, 1, 2, 2);
  wrong_magic[3] = 'B';

  const std::pair<const char*, Bytes> cases[] = {
      {"index equal to count", fragment(3, 3, 2, 2)},
      {"index above count", fragment(4, 3, 2, 2)},
      {"count 0", fragment(0, 0, 2, 2)},
      {"count 257", fragment(0, 257, 2, 2)},
      {"count 0xFFFF", fragment(0xFFFE, 0xFFFF, 2, 2)},
      {"one byte short", fragment(0, 1, 2, 1)},
      {"one trailing byte", fragment(0, 1, 2, 3)},
      {"length 0xFFFFFFFF", fragment(0, 1, 0xFFFFFFFF, 8)},
      {"wrong magic", wrong_magic},
  };
  for (const auto& [name, packet] : cases) EXPECT_FALSE(parse_tile_packet(packet).has_value()) << name;

  const Bytes full = fragment(1, 2, 3, 3);
  ASSERT_TRUE(parse_tile_packet(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parse_tile_packet(prefix).has_value()) << n << " bytes";
  }
}

}  // namespace
}  // namespace kavlud::core
