#pragma once
// Turning one PipeWire video buffer into a tightly packed BGRA image, and the
// size rules of the buffers this program asks PipeWire for. Pure functions:
// no PipeWire object is touched, so the rules are tested on plain bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kavlud::pipewire_capture {

// SPA raw video format numbers (enum spa_video_format).
namespace video_format {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t rgbx = 7;
inline constexpr std::uint32_t bgrx = 8;
inline constexpr std::uint32_t xrgb = 9;
inline constexpr std::uint32_t xbgr = 10;
inline constexpr std::uint32_t rgba = 11;
inline constexpr std::uint32_t bgra = 12;
inline constexpr std::uint32_t argb = 13;
inline constexpr std::uint32_t abgr = 14;
inline constexpr std::uint32_t rgb = 15;
inline constexpr std::uint32_t bgr = 16;
inline constexpr std::uint32_t nv12 = 23;
}  // namespace video_format

// SPA data types of a buffer plane (enum spa_data_type).
namespace data_type {
inline constexpr std::uint32_t invalid = 0;
inline constexpr std::uint32_t mem_ptr = 1;
inline constexpr std::uint32_t mem_fd = 2;
inline constexpr std::uint32_t dma_buf = 3;
inline constexpr std::uint32_t mem_id = 4;
}  // namespace data_type

// Converts `source` (one frame of `width` x `height` in `format`, rows
// `stride` bytes apart; 0 means packed, negative means bottom-up) into
// `target`, resized to width * height * 4, as B, G, R, 255 per pixel.
// Returns false, leaving `target` as it was, when the format is not one this
// program converts or the source is too short for the stride and size it
// claims; nothing is allocated for a frame the source cannot hold.
[[nodiscard]] bool copy_pipewire_frame(std::span<const std::uint8_t> source, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t format, std::int32_t stride,
                                       std::vector<std::uint8_t>& target);

// The buffer layout asked of PipeWire for a negotiated format and size. The
// preferred stride and size are 4 bytes a pixel whatever the format; that is
// what PipeWire allocates when the producer leaves the layout to us. A
// producer whose memory fixes its own row pitch (rows aligned to 64 or 256
// bytes, as GPU-backed producers have) is accepted from the smallest stride
// and size the format can be read from up: one fixed stride and size would
// make PipeWire fail the buffer allocation with every such producer.
struct BufferLayout {
  std::uint32_t stride = 0;
  std::uint32_t size = 0;
  std::uint32_t min_stride = 0;  // one row of the format: width x bytes a pixel, the luma row for NV12
  std::uint32_t min_size = 0;    // min_stride x the rows of a frame (NV12: height + ceil(height / 2))

  friend bool operator==(const BufferLayout&, const BufferLayout&) = default;
};
// Errors: "PipeWire frame stride overflow" (width above 0x3FFFFFFF),
// "PipeWire frame size overflow" (stride * height above 32 bits). A format
// this program does not convert gets no range: its minimum is the preferred
// layout.
[[nodiscard]] std::expected<BufferLayout, std::string> pipewire_buffer_layout(std::uint32_t format,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height);

// The sample over a converted frame that the first-frame line reports.
struct FrameSample {
  std::uint8_t min_channel = 0;
  std::uint8_t max_channel = 0;
  std::size_t non_black = 0;
  std::size_t visited = 0;
};
// Visits every N-th pixel of `bgra`, N = max(size / 16384, 1).
[[nodiscard]] FrameSample sample_frame(std::span<const std::uint8_t> bgra);

// "VideoFormat::BGRx", "VideoFormat::Unknown" for 0, "Unsupported" for a
// number SPA has no name for.
[[nodiscard]] std::string video_format_name(std::uint32_t format);
// "DataType::MemFd" and the others; "DataType::Unknown" above MemId.
[[nodiscard]] std::string data_type_name(std::uint32_t type);

}  // namespace kavlud::pipewire_capture
