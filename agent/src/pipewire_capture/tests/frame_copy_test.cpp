#include "pipewire_capture/frame_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavlud::pipewire_capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 2 x 2 frame in a 4-byte format whose pixel (x, y) holds the bytes
// {10*i+1, 10*i+2, 10*i+3, 10*i+4} with i = y * 2 + x, rows `pitch` bytes
// apart (padding 0xEE).
Bytes four_byte_frame(std::size_t pitch) {
  Bytes out(pitch * 2, 0xEE);
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < 2; ++x) {
      const auto i = static_cast<std::uint8_t>(y * 2 + x);
      for (std::size_t c = 0; c < 4; ++c) out[y * pitch + x * 4 + c] = static_cast<std::uint8_t>(10 * i + c + 1);
    }
  }
  return out;
}

TEST(CopyPipeWireFrame, PackedFormatsMapChannelsAndForceOpaqueAlpha) {
  struct Case {
    std::uint32_t format;
    std::size_t b, g, r;  // which source byte lands in B, G and R
  };
  const Case cases[] = {
      {video_format::bgrx, 0, 1, 2}, {video_format::bgra, 0, 1, 2}, {video_format::rgbx, 2, 1, 0},
      {video_format::rgba, 2, 1, 0}, {video_format::xrgb, 3, 2, 1}, {video_format::xbgr, 1, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Bytes source = four_byte_frame(8);
    Bytes out;
    ASSERT_TRUE(copy_pipewire_frame(source, 2, 2, c.format, 8, out));
    ASSERT_EQ(out.size(), 16u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(out[i * 4 + 0], source[i * 4 + c.b]);
      EXPECT_EQ(out[i * 4 + 1], source[i * 4 + c.g]);
      EXPECT_EQ(out[i * 4 + 2], source[i * 4 + c.r]);
      EXPECT_EQ(out[i * 4 + 3], 255);
    }
  }
}

TEST(CopyPipeWireFrame, PaddedStrideIsPackedAndNegativeStrideFlipsRows) {
  const Bytes padded = four_byte_frame(12);
  Bytes out;
  ASSERT_TRUE(copy_pipewire_frame(padded, 2, 2, video_format::bgrx, 12, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 255, 11, 12, 13, 255, 21, 22, 23, 255, 31, 32, 33, 255}));

  ASSERT_TRUE(copy_pipewire_frame(padded, 2, 2, video_format::bgrx, -12, out));
  EXPECT_EQ(out, (Bytes{21, 22, 23, 255, 31, 32, 33, 255, 1, 2, 3, 255, 11, 12, 13, 255}));

  // Stride 0 means packed rows.
  ASSERT_TRUE(copy_pipewire_frame(four_byte_frame(8), 2, 2, video_format::bgrx, 0, out));
  EXPECT_EQ(out[4], 11);
}

TEST(CopyPipeWireFrame, ThreeByteFormats) {
  const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 x 2, packed
  Bytes out;
  ASSERT_TRUE(copy_pipewire_frame(rgb, 2, 2, video_format::rgb, 0, out));
  EXPECT_EQ(out, (Bytes{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
  ASSERT_TRUE(copy_pipewire_frame(rgb, 2, 2, video_format::bgr, 6, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
}

TEST(CopyPipeWireFrame, RefusesShortSourcesNarrowStridesAndUnsupportedFormats) {
  Bytes out;
  const Bytes frame = four_byte_frame(8);
  EXPECT_FALSE(copy_pipewire_frame(Bytes(frame.begin(), frame.end() - 1), 2, 2, video_format::bgrx, 8, out));
  EXPECT_FALSE(copy_pipewire_frame(frame, 2, 2, video_format::bgrx, 7, out));   // narrower than a row
  EXPECT_FALSE(copy_pipewire_frame(frame, 2, 2, video_format::bgrx, -7, out));
  EXPECT_FALSE(copy_pipewire_frame(frame, 2, 2, video_format::argb, 8, out));   // 4-byte, but not converted
  EXPECT_FALSE(copy_pipewire_frame(frame, 2, 2, video_format::abgr, 8, out));
  EXPECT_FALSE(copy_pipewire_frame(frame, 2, 2, 2 /* I420 */, 8, out));
  // Padded rows: the whole of every row, padding included, must be there.
  const Bytes padded = four_byte_frame(12);
  EXPECT_FALSE(copy_pipewire_frame(Bytes(padded.begin(), padded.end() - 1), 2, 2, video_format::bgrx, 12, out));
  EXPECT_FALSE(copy_pipewire_frame(Bytes(padded.begin(), padded.end() - 1), 2, 2, video_format::bgrx, -12, out));
  EXPECT_FALSE(copy_pipewire_frame(Bytes(4 * 5 - 1, 0), 2, 3, video_format::nv12, 4, out));
  EXPECT_TRUE(copy_pipewire_frame(Bytes(4 * 5, 0), 2, 3, video_format::nv12, 4, out));
  // A stride that would overflow the product is refused, not wrapped.
  EXPECT_FALSE(copy_pipewire_frame(frame, 1, 0x7FFFFFFF, video_format::bgrx, 0x7FFFFFFF, out));
  // A height the source cannot hold is refused before anything is allocated
  // for it (8 GiB here), and the target is left as it was.
  Bytes untouched{1, 2, 3};
  EXPECT_FALSE(copy_pipewire_frame(frame, 1, 0x7FFFFFFF, video_format::bgrx, 4, untouched));
  EXPECT_FALSE(copy_pipewire_frame(frame, 2, 0x7FFFFFFF, video_format::nv12, 2, untouched));
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST(CopyPipeWireFrame, Nv12UsesWidthAsPitchForStrideZeroAndChecksLength) {
  // 2 x 3: three luma rows plus two chroma rows (ceil(3 / 2)).
  Bytes source = {100, 100, 50, 50, 0, 255, /* chroma */ 128, 128, 128 + 100, 128 - 50};
  Bytes out;
  ASSERT_TRUE(copy_pipewire_frame(source, 2, 3, video_format::nv12, 0, out));
  ASSERT_EQ(out.size(), 2u * 3 * 4);
  // Neutral chroma: grey equals luma.
  EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{100, 100, 100, 255}));
  // Row 2 uses the second chroma pair: U = 100, V = -50.
  const int luma = 0;
  const int b = std::clamp(luma + static_cast<int>(1.772f * 100.0f), 0, 255);
  const int g = std::clamp(luma - static_cast<int>(0.344136f * 100.0f) - static_cast<int>(0.714136f * -50.0f), 0, 255);
  const int r = std::clamp(luma + static_cast<int>(1.402f * -50.0f), 0, 255);
  EXPECT_EQ((Bytes{out[16], out[17], out[18]}),
            (Bytes{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(r)}));
  EXPECT_EQ(out[20 + 0], 255);  // luma 255 with U = 100 saturates blue

  source.pop_back();
  EXPECT_FALSE(copy_pipewire_frame(source, 2, 3, video_format::nv12, 0, out));
  EXPECT_FALSE(copy_pipewire_frame(Bytes(64, 0), 2, 2, video_format::nv12, -2, out));
  EXPECT_FALSE(copy_pipewire_frame(Bytes(64, 0), 4, 2, video_format::nv12, 3, out));
}

TEST(PipeWireBufferLayout, ComputesStrideAndRefusesOverflow) {
  EXPECT_EQ(pipewire_buffer_layout(video_format::bgrx, 1920, 1080),
            (BufferLayout{7680, 7680u * 1080, 7680, 7680u * 1080}));
  EXPECT_EQ(pipewire_buffer_layout(video_format::bgrx, 0x3FFFFFFF, 1)->stride, 0xFFFFFFFCu);
  for (const std::uint32_t format : {video_format::bgrx, video_format::nv12}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(pipewire_buffer_layout(format, 1073741824, 1).error(), "PipeWire frame stride overflow");
    EXPECT_EQ(pipewire_buffer_layout(format, 65536, 16384).error(), "PipeWire frame size overflow");
    EXPECT_TRUE(pipewire_buffer_layout(format, 65536, 16383).has_value());
  }
}

// The preferred layout is 4 bytes a pixel for every format; the minimum a
// producer may choose is what the converter needs to read one frame.
TEST(PipeWireBufferLayout, AcceptsEveryStrideAndSizeTheConverterCanRead) {
  struct Case {
    std::uint32_t format;
    std::uint32_t width, height;
    BufferLayout expected;
  };
  const Case cases[] = {
      {video_format::bgrx, 100, 48, {400, 400 * 48, 400, 400 * 48}},
      {video_format::xrgb, 100, 48, {400, 400 * 48, 400, 400 * 48}},
      {video_format::rgb, 100, 48, {400, 400 * 48, 300, 300 * 48}},
      {video_format::nv12, 100, 48, {400, 400 * 48, 100, 100 * 72}},
      {video_format::nv12, 100, 47, {400, 400 * 47, 100, 100 * 71}},    // chroma rows rounded up
      {video_format::nv12, 65536, 16383, {262144, 262144u * 16383, 65536, 65536u * 24575}},
      {video_format::argb, 100, 48, {400, 400 * 48, 400, 400 * 48}},    // not converted: no range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
    const auto layout = pipewire_buffer_layout(c.format, c.width, c.height);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(*layout, c.expected);
    // A frame at the minimum layout converts; one byte less is refused.
    if (c.width * std::uint64_t{c.height} > 100 * 48) continue;
    Bytes frame(layout->min_size, 0x40);
    Bytes out;
    EXPECT_EQ(copy_pipewire_frame(frame, c.width, c.height, c.format, static_cast<std::int32_t>(layout->min_stride), out),
              c.format != video_format::argb);
    frame.pop_back();
    EXPECT_FALSE(copy_pipewire_frame(frame, c.width, c.height, c.format, static_cast<std::int32_t>(layout->min_stride), out));
  }
}

TEST(SampleFrame, VisitsEveryNthPixelAndCountsNonBlack) {
  Bytes small = {0, 0, 0, 255, 5, 9, 2, 255};
  const FrameSample s = sample_frame(small);
  EXPECT_EQ(s.visited, 2u);
  EXPECT_EQ(s.non_black, 1u);
  EXPECT_EQ(s.min_channel, 0);
  EXPECT_EQ(s.max_channel, 9);

  Bytes big(1920 * 1080 * 4, 0);
  const FrameSample b = sample_frame(big);
  const std::size_t step = big.size() / 16384;
  EXPECT_EQ(b.visited, (big.size() / 4 + step - 1) / step);
  EXPECT_EQ(b.non_black, 0u);
}

TEST(FormatNames, NameFormatsAndDataTypes) {
  EXPECT_EQ(video_format_name(video_format::bgrx), "VideoFormat::BGRx");
  EXPECT_EQ(video_format_name(0), "VideoFormat::Unknown");
  EXPECT_EQ(video_format_name(100000), "Unsupported");
  EXPECT_EQ(data_type_name(data_type::mem_fd), "DataType::MemFd");
  EXPECT_EQ(data_type_name(4), "DataType::MemId");
  EXPECT_EQ(data_type_name(9), "DataType::Unknown");
}

}  // namespace
}  // namespace kavlud::pipewire_capture
