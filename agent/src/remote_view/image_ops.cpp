#include "remote_view/image_ops.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>

namespace kavlud::remote_view {
namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

std::uint32_t scaled_side(std::uint32_t side, double scale) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(side * scale)));
}

bool complete(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && rgba.size() / 4 / width >= height;
}

// A pixbuf viewing `rgba` (not copied; it must outlive the pixbuf).
Pixbuf wrap(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // gdk-pixbuf wants a mutable pointer but only reads through it here.
  auto* data = const_cast<guchar*>(rgba.data());
  return Pixbuf(gdk_pixbuf_new_from_data(data, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                         static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr));
}

// Copies a pixbuf's pixels out as packed RGBA.
std::vector<std::uint8_t> packed_rgba(GdkPixbuf* pixbuf) {
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> out(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const guchar* row = pixels + y * stride;
    std::uint8_t* dst = out.data() + y * width * 4;
    if (channels == 4) {
      std::memcpy(dst, row, width * 4);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) {
      dst[4 * x] = row[3 * x];
      dst[4 * x + 1] = row[3 * x + 1];
      dst[4 * x + 2] = row[3 * x + 2];
      dst[4 * x + 3] = 255;
    }
  }
  return out;
}

// A separable Gaussian blur with sigma 1.2 (radius 4) over the colour
// channels of packed RGBA, edges repeated; alpha is left as it is.
void gaussian_blur(std::span<std::uint8_t> pixels, int width, int height) {
  constexpr int radius = 4;
  constexpr double sigma = 1.2;
  std::array<float, 2 * radius + 1> kernel{};
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    kernel[static_cast<std::size_t>(i + radius)] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
    sum += kernel[static_cast<std::size_t>(i + radius)];
  }
  for (auto& k : kernel) k /= sum;

  const auto stride = static_cast<std::size_t>(width) * 4;
  std::vector<float> tmp(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  auto at = [&](int x, int y) {
    return pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (int i = -radius; i <= radius; ++i) {
          acc += kernel[static_cast<std::size_t>(i + radius)] * at(std::clamp(x + i, 0, width - 1), y)[c];
        }
        tmp[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3 +
            static_cast<std::size_t>(c)] = acc;
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (int i = -radius; i <= radius; ++i) {
          const int yy = std::clamp(y + i, 0, height - 1);
          acc += kernel[static_cast<std::size_t>(i + radius)] *
                 tmp[(static_cast<std::size_t>(yy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                         3 +
                     static_cast<std::size_t>(c)];
        }
        at(x, y)[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
      }
    }
  }
}

// One output pixel's sources along an axis: first index and weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

enum class Filter { area, triangle };

// Area averaging (when reducing): each output pixel is the mean of the
// source span it covers, pixels cut by the span's ends counting by the share
// inside. Triangle (and any enlarging): linear between the two nearest
// source centres, edges repeated. The weights of each output pixel add up
// to one.
std::vector<Taps> taps_for(std::uint32_t from, std::uint32_t to, Filter filter) {
  if (to >= from) filter = Filter::triangle;
  std::vector<Taps> out(to);
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    Taps& t = out[i];
    if (filter == Filter::area) {
      const double begin = i * scale;
      const double end = (i + 1) * scale;
      const auto first = static_cast<std::uint32_t>(std::floor(begin));
      const auto last = std::min(from - 1, static_cast<std::uint32_t>(std::ceil(end)) - 1);
      t.first = first;
      for (std::uint32_t s = first; s <= last; ++s) {
        const double cover = std::min<double>(end, s + 1) - std::max<double>(begin, s);
        t.weights.push_back(static_cast<float>(std::max(0.0, cover) / scale));
      }
    } else {
      const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(from - 1));
      const auto left = static_cast<std::uint32_t>(std::floor(centre));
      const double frac = centre - left;
      t.first = left;
      t.weights.push_back(static_cast<float>(1.0 - frac));
      if (left + 1 < from) t.weights.push_back(static_cast<float>(frac));
    }
    float sum = 0;
    for (float w : t.weights) sum += w;
    for (float& w : t.weights) w /= sum;
  }
  return out;
}

// Weighted sums stay within 0..255: the weights are positive and add up to
// one.
template <typename Out>
Out stored(float v) {
  if constexpr (std::is_same_v<Out, float>) {
    return v;
  } else {
    return static_cast<Out>(v + 0.5F);
  }
}

// Each output row the weighted sum of input rows (`row` values each).
template <typename In, typename Out>
void resize_columns(const In* in, std::size_t row, const std::vector<Taps>& down, Out* out) {
  std::vector<float> acc(row);
  float* __restrict a = acc.data();
  for (std::size_t y = 0; y < down.size(); ++y) {
    const Taps& t = down[y];
    const In* __restrict first = in + std::size_t{t.first} * row;
    const float w0 = t.weights[0];
    for (std::size_t i = 0; i < row; ++i) a[i] = w0 * first[i];
    for (std::size_t k = 1; k < t.weights.size(); ++k) {
      const In* __restrict src = in + (t.first + k) * row;
      const float w = t.weights[k];
      for (std::size_t i = 0; i < row; ++i) a[i] += w * src[i];
    }
    Out* __restrict dst = out + y * row;
    for (std::size_t i = 0; i < row; ++i) dst[i] = stored<Out>(a[i]);
  }
}

// Each output pixel of each of `rows` rows the weighted sum of input pixels.
template <typename In, typename Out>
void resize_rows(const In* in, std::size_t width, std::size_t rows, const std::vector<Taps>& across, Out* out) {
  const std::size_t to = across.size();
  for (std::size_t y = 0; y < rows; ++y) {
    const In* src = in + y * width * 4;
    Out* dst = out + y * to * 4;
    for (std::size_t x = 0; x < to; ++x) {
      const Taps& t = across[x];
      std::array<float, 4> acc{};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const In* p = src + (t.first + k) * 4;
        for (std::size_t c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      for (std::size_t c = 0; c < 4; ++c) dst[x * 4 + c] = stored<Out>(acc[c]);
    }
  }
}

// Resizes packed RGBA, all four channels alike: columns first when the rows
// get fewer, so that the per-pixel pass runs over the smaller picture.
std::vector<std::uint8_t> resample(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                                   ImageSize to, Filter filter) {
  const std::vector<Taps> across = taps_for(width, to.width, filter);
  const std::vector<Taps> down = taps_for(height, to.height, filter);
  std::vector<std::uint8_t> out(std::size_t{to.width} * to.height * 4);
  if (to.height < height) {
    std::vector<float> mid(std::size_t{width} * 4 * to.height);
    resize_columns(in.data(), std::size_t{width} * 4, down, mid.data());
    resize_rows(mid.data(), width, to.height, across, out.data());
  } else {
    std::vector<float> mid(std::size_t{to.width} * 4 * height);
    resize_rows(in.data(), width, height, across, mid.data());
    resize_columns(mid.data(), std::size_t{to.width} * 4, down, out.data());
  }
  return out;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> save_to_buffer(GdkPixbuf* pixbuf, const char* type,
                                                                     char** keys, char** values) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, type, keys, values, &error)) {
    return std::unexpected(take_error(error));
  }
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

}  // namespace

ImageSize blur_working_size(std::uint32_t width, std::uint32_t height) {
  const double scale = 256.0 / std::max(width, height);
  return {scaled_side(width, scale), scaled_side(height, scale)};
}

ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= 160) return {width, height};
  const float scale = 160.0F / static_cast<float>(longer);
  return {std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(width) * scale))),
          std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(height) * scale)))};
}

std::optional<std::vector<std::uint8_t>> blur_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height) {
  if (!complete(rgba, width, height)) return std::nullopt;
  const ImageSize small = blur_working_size(width, height);
  std::vector<std::uint8_t> reduced = resample(rgba, width, height, small, Filter::area);
  gaussian_blur(reduced, static_cast<int>(small.width), static_cast<int>(small.height));
  return resample(reduced, small.width, small.height, {width, height}, Filter::triangle);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width, std::uint32_t height) {
  if (!complete(rgba, width, height)) return std::unexpected("Could not encode PNG: the frame is incomplete");
  const Pixbuf pixbuf = wrap(rgba, width, height);
  if (!pixbuf) return std::unexpected("Could not encode PNG: the frame is too large");
  auto png = save_to_buffer(pixbuf.get(), "png", nullptr, nullptr);
  if (!png) return std::unexpected("Could not encode PNG: " + png.error());
  return png;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_thumbnail(std::span<const std::uint8_t> rgba,
                                                                           std::uint32_t width,
                                                                           std::uint32_t height) {
  if (!complete(rgba, width, height)) return std::unexpected("Could not encode thumbnail: the frame is incomplete");
  const Pixbuf source = wrap(rgba, width, height);
  if (!source) return std::unexpected("Could not encode thumbnail: the frame is too large");
  const ImageSize size = thumbnail_size(width, height);
  Pixbuf scaled(size.width == width && size.height == height
                    ? gdk_pixbuf_copy(source.get())
                    : gdk_pixbuf_scale_simple(source.get(), static_cast<int>(size.width),
                                              static_cast<int>(size.height), GDK_INTERP_BILINEAR));
  if (!scaled) return std::unexpected("Could not encode thumbnail: scaling failed");
  // JPEG has no alpha: the colour channels alone.
  Pixbuf opaque(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(size.width),
                               static_cast<int>(size.height)));
  if (!opaque) return std::unexpected("Could not encode thumbnail: out of memory");
  const auto packed = packed_rgba(scaled.get());
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(opaque.get()));
  guchar* out = gdk_pixbuf_get_pixels(opaque.get());
  for (std::size_t y = 0; y < size.height; ++y) {
    for (std::size_t x = 0; x < size.width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) out[y * stride + 3 * x + c] = packed[(y * size.width + x) * 4 + c];
    }
  }
  std::array<char*, 2> keys = {const_cast<char*>("quality"), nullptr};
  std::array<char*, 2> values = {const_cast<char*>("72"), nullptr};
  auto jpeg = save_to_buffer(opaque.get(), "jpeg", keys.data(), values.data());
  if (!jpeg) return std::unexpected("Could not encode thumbnail: " + jpeg.error());
  return jpeg;
}

std::optional<std::string> default_screenshot_folder() {
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads != nullptr) {
    return std::string(downloads);
  }
  if (const char* home = g_get_home_dir(); home != nullptr && *home != '\0') return std::string(home);
  return std::nullopt;
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &local);
  return std::string(text.data(), n);
}

std::expected<std::string, std::string> save_screenshot_file(const std::optional<std::string>& folder,
                                                             const std::string& timestamp,
                                                             std::span<const std::uint8_t> png) {
  static constexpr std::array<std::uint8_t, 4> magic = {0x89, 'P', 'N', 'G'};
  if (png.size() < 8 || !std::equal(magic.begin(), magic.end(), png.begin())) return std::unexpected("Expected PNG");
  if (!folder || folder->empty()) return std::unexpected("Could not locate the Downloads folder");

  // Two screenshots in one second must not replace each other.
  constexpr int max_suffix = 1000;
  for (int n = 1; n <= max_suffix; ++n) {
    const std::string name =
        "kavlud-" + timestamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".png";
    const std::string path = *folder + (folder->back() == '/' ? "" : "/") + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("Could not save the file: " + std::string(std::strerror(errno)));
    }
    std::size_t written = 0;
    while (written < png.size()) {
      const ssize_t n_written = ::write(fd, png.data() + written, png.size() - written);
      if (n_written < 0 && errno == EINTR) continue;
      if (n_written <= 0) {
        const std::string reason = n_written < 0 ? std::strerror(errno) : "short write";
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected("Could not save the file: " + reason);
      }
      written += static_cast<std::size_t>(n_written);
    }
    if (::close(fd) != 0) {
      const std::string reason = std::strerror(errno);
      ::unlink(path.c_str());
      return std::unexpected("Could not save the file: " + reason);
    }
    return path;
  }
  return std::unexpected("Could not save the file: too many screenshots with this time stamp");
}

}  // namespace kavlud::remote_view

namespace kavlud::remote_view {

bool is_black_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                    bool screen_locked) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  if (rgba.size() < w * h * 4) return true;
  if (screen_locked) return false;
  std::uint64_t n = 0;
  std::uint64_t lit = 0;
  std::uint64_t bright = 0;
  std::uint64_t sum = 0;
  std::uint64_t squares = 0;
  for (std::uint64_t y = 0; y < h; y += 32) {
    for (std::uint64_t x = 0; x < w; x += 32) {
      const std::uint8_t* p = rgba.data() + (y * w + x) * 4;
      const std::uint64_t luma = (299U * p[0] + 587U * p[1] + 114U * p[2]) / 1000U;
      sum += luma;
      squares += luma * luma;
      const std::uint8_t m = std::max({p[0], p[1], p[2]});
      if (m > 20) ++lit;
      if (m > 140) ++bright;
      ++n;
    }
  }
  const auto count = static_cast<float>(n);
  if (static_cast<float>(lit) / count < 0.01F) return true;
  const float mean = static_cast<float>(sum) / count;
  if (!(static_cast<float>(bright) / count < 0.05F && mean < 60.0F)) return false;
  const float variance = std::max(static_cast<float>(squares) / count - mean * mean, 0.0F);
  return std::sqrt(variance) < 8.0F;
}

}  // namespace kavlud::remote_view
