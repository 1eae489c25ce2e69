#include "pipewire_capture/frame_copy.hpp"

#include <spa/debug/types.h>
#include <spa/param/video/raw.h>
#include <spa/param/video/type-info.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kavlud::pipewire_capture {

static_assert(video_format::bgrx == SPA_VIDEO_FORMAT_BGRx);
static_assert(video_format::rgbx == SPA_VIDEO_FORMAT_RGBx);
static_assert(video_format::xrgb == SPA_VIDEO_FORMAT_xRGB);
static_assert(video_format::xbgr == SPA_VIDEO_FORMAT_xBGR);
static_assert(video_format::rgba == SPA_VIDEO_FORMAT_RGBA);
static_assert(video_format::bgra == SPA_VIDEO_FORMAT_BGRA);
static_assert(video_format::argb == SPA_VIDEO_FORMAT_ARGB);
static_assert(video_format::abgr == SPA_VIDEO_FORMAT_ABGR);
static_assert(video_format::rgb == SPA_VIDEO_FORMAT_RGB);
static_assert(video_format::bgr == SPA_VIDEO_FORMAT_BGR);
static_assert(video_format::nv12 == SPA_VIDEO_FORMAT_NV12);
static_assert(data_type::dma_buf == SPA_DATA_DmaBuf);

namespace {

// Where B, G and R sit in one source pixel.
struct PackedLayout {
  std::size_t bytes_per_pixel;
  std::size_t b, g, r;
};

std::optional<PackedLayout> packed_layout(std::uint32_t format) {
  switch (format) {
    case video_format::rgbx:
    case video_format::rgba:
      return PackedLayout{4, 2, 1, 0};
    case video_format::bgrx:
    case video_format::bgra:
      return PackedLayout{4, 0, 1, 2};
    case video_format::xrgb:
      return PackedLayout{4, 3, 2, 1};
    case video_format::xbgr:
      return PackedLayout{4, 1, 2, 3};
    case video_format::rgb:
      return PackedLayout{3, 2, 1, 0};
    case video_format::bgr:
      return PackedLayout{3, 0, 1, 2};
    default:
      return std::nullopt;
  }
}

bool copy_packed(std::span<const std::uint8_t> source, std::size_t width, std::size_t height,
                 const PackedLayout& layout, std::int32_t stride, std::vector<std::uint8_t>& target) {
  const std::size_t row_bytes = width * layout.bytes_per_pixel;
  const std::size_t pitch = stride == 0 ? row_bytes : static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(stride)));
  if (pitch < row_bytes) return false;
  if (height != 0 && pitch > std::numeric_limits<std::size_t>::max() / height) return false;
  if (source.size() < pitch * height) return false;
  // Only now that the source is known to hold every row is the target sized,
  // so a producer's bogus height cannot make us allocate for it.
  target.resize(width * height * 4);
  std::uint8_t* out = target.data();
  const bool bottom_up = stride < 0;
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t source_row = bottom_up ? height - 1 - y : y;
    const std::uint8_t* in = source.data() + source_row * pitch;
    std::uint8_t* row = out + y * width * 4;
    if (layout.bytes_per_pixel == 4 && layout.b == 0 && layout.g == 1 && layout.r == 2) {
      // The common case (BGRx, BGRA): copy the row, then set alpha.
      std::copy_n(in, width * 4, row);
      for (std::size_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* px = in + x * layout.bytes_per_pixel;
      row[x * 4 + 0] = px[layout.b];
      row[x * 4 + 1] = px[layout.g];
      row[x * 4 + 2] = px[layout.r];
      row[x * 4 + 3] = 255;
    }
  }
  return true;
}

int truncate_product(float factor, float value) {
  const float product = factor * value;
  // Saturating truncation toward zero.
  if (product >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (product <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(product);
}

std::uint8_t clamp_channel(long value) { return static_cast<std::uint8_t>(std::clamp(value, 0L, 255L)); }

bool copy_nv12(std::span<const std::uint8_t> source, std::size_t width, std::size_t height, std::int32_t stride,
               std::vector<std::uint8_t>& target) {
  if (stride < 0) return false;
  const std::size_t pitch = stride == 0 ? width : static_cast<std::size_t>(stride);
  if (pitch < width) return false;
  const std::size_t rows = 2 * height - height / 2;  // luma rows plus the chroma rows, rounded up
  if (rows != 0 && pitch > std::numeric_limits<std::size_t>::max() / rows) return false;
  if (source.size() < pitch * rows) return false;
  target.resize(width * height * 4);
  std::uint8_t* out = target.data();
  const std::size_t chroma = pitch * height;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t pair = chroma + pitch * (y / 2) + (x & ~std::size_t{1});
      if (pair + 2 > source.size()) continue;
      const long luma = source[pitch * y + x];
      const float u = static_cast<float>(static_cast<int>(source[pair]) - 128);
      const float v = static_cast<float>(static_cast<int>(source[pair + 1]) - 128);
      const long r = luma + truncate_product(1.402f, v);
      const long g = luma - truncate_product(0.344136f, u) - truncate_product(0.714136f, v);
      const long b = luma + truncate_product(1.772f, u);
      std::uint8_t* px = out + (width * y + x) * 4;
      px[0] = clamp_channel(b);
      px[1] = clamp_channel(g);
      px[2] = clamp_channel(r);
      px[3] = 255;
    }
  }
  return true;
}

}  // namespace

bool copy_pipewire_frame(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                         std::uint32_t format, std::int32_t stride, std::vector<std::uint8_t>& target) {
  const std::size_t w = width;
  const std::size_t h = height;
  // Both sizes are 32-bit, so the product fits 64 bits; refuse what cannot
  // be held rather than wrap.
  if (w != 0 && h > std::numeric_limits<std::size_t>::max() / 4 / w) return false;
  if (const auto layout = packed_layout(format)) return copy_packed(source, w, h, *layout, stride, target);
  if (format == video_format::nv12) return copy_nv12(source, w, h, stride, target);
  return false;
}

std::expected<BufferLayout, std::string> pipewire_buffer_layout(std::uint32_t format, std::uint32_t width,
                                                                std::uint32_t height) {
  if (width > 0x3FFFFFFFu) return std::unexpected(std::string("PipeWire frame stride overflow"));
  const std::uint32_t stride = width * 4;
  const std::uint64_t size = std::uint64_t{stride} * height;
  if (size > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("PipeWire frame size overflow"));
  BufferLayout layout{stride, static_cast<std::uint32_t>(size), stride, static_cast<std::uint32_t>(size)};
  // Both minima stay below the preferred values (at most 4 bytes a pixel, at
  // most 2 x height rows of width bytes), so neither can overflow.
  if (const auto packed = packed_layout(format)) {
    layout.min_stride = width * static_cast<std::uint32_t>(packed->bytes_per_pixel);
    layout.min_size = layout.min_stride * height;
  } else if (format == video_format::nv12) {
    layout.min_stride = width;
    layout.min_size = width * (2 * height - height / 2);
  }
  return layout;
}

FrameSample sample_frame(std::span<const std::uint8_t> bgra) {
  FrameSample sample;
  const std::size_t step = std::max<std::size_t>(bgra.size() / 16384, 1);
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
  for (std::size_t pixel = 0; (pixel + 1) * 4 <= bgra.size(); pixel += step) {
    const std::uint8_t* px = bgra.data() + pixel * 4;
    const std::uint8_t top = std::max({px[0], px[1], px[2]});
    lo = std::min({lo, px[0], px[1], px[2]});
    hi = std::max(hi, top);
    if (top != 0) ++sample.non_black;
    ++sample.visited;
  }
  if (sample.visited != 0) {
    sample.min_channel = lo;
    sample.max_channel = hi;
  }
  return sample;
}

std::string video_format_name(std::uint32_t format) {
  if (format == video_format::unknown) return "VideoFormat::Unknown";
  const char* name = spa_debug_type_find_short_name(spa_type_video_format, format);
  if (name == nullptr) return "Unsupported";
  return std::string("VideoFormat::") + name;
}

std::string data_type_name(std::uint32_t type) {
  static constexpr const char* names[] = {"Invalid", "MemPtr", "MemFd", "DmaBuf", "MemId"};
  if (type < std::size(names)) return std::string("DataType::") + names[type];
  return "DataType::Unknown";
}

}  // namespace kavlud::pipewire_capture
