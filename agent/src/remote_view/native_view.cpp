#include "remote_view/native_view.hpp"

#include "common/log.hpp"
#include "remote_view/image_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavlud::remote_view {
namespace {

// One output column or row of a bilinear scale: the two source samples and
// the second one's weight in 1/256.
struct FixedTap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint16_t weight = 0;
};

FixedTap fixed_tap(std::int64_t i, std::int32_t offset, std::uint32_t source, std::uint32_t drawn) {
  float s = (static_cast<float>(i - offset) + 0.5F) * static_cast<float>(source) / static_cast<float>(drawn) - 0.5F;
  s = std::clamp(s, 0.0F, static_cast<float>(source - 1));
  FixedTap t;
  t.first = static_cast<std::uint32_t>(std::floor(s));
  t.second = std::min(t.first + 1, source - 1);
  t.weight = static_cast<std::uint16_t>(std::lround((s - static_cast<float>(t.first)) * 256.0F));
  return t;
}

std::uint32_t blend_channel(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* d,
                            const std::uint8_t* e, std::uint32_t wx, std::uint32_t wy, std::size_t c) {
  const std::uint32_t top = (a[c] * (256 - wx) + b[c] * wx + 128) >> 8;
  const std::uint32_t bottom = (d[c] * (256 - wx) + e[c] * wx + 128) >> 8;
  return (top * (256 - wy) + bottom * wy + 128) >> 8;
}

// The bilinear scale of a complete frame in 8-bit fixed point (each channel
// within one step of the single-precision blend), four pixels at a time
// where SSE2 is there. Columns [x0, x1) of rows [y0, y1).
void scale_bilinear_fixed(std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba, std::uint32_t* pixels,
                          std::uint32_t W, const NativeLayout& layout, std::int64_t x0, std::int64_t x1,
                          std::int64_t y0, std::int64_t y1) {
  const auto count = static_cast<std::size_t>(x1 - x0);
  std::vector<std::uint32_t> first(count);
  std::vector<std::uint32_t> second(count);
  std::vector<std::uint16_t> weights(count * 4 + 8);  // each replicated over the four channels
  for (std::size_t i = 0; i < count; ++i) {
    const FixedTap t = fixed_tap(x0 + static_cast<std::int64_t>(i), layout.draw_x, w, layout.draw_width);
    first[i] = t.first * 4;
    second[i] = t.second * 4;
    for (std::size_t k = 0; k < 4; ++k) weights[i * 4 + k] = t.weight;
  }
  for (std::int64_t Y = y0; Y < y1; ++Y) {
    const FixedTap row = fixed_tap(Y, layout.draw_y, h, layout.draw_height);
    const std::uint8_t* top = rgba + std::size_t{row.first} * w * 4;
    const std::uint8_t* bottom = rgba + std::size_t{row.second} * w * 4;
    std::uint32_t* out = pixels + static_cast<std::size_t>(Y) * W + x0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(256);
    const __m128i half = _mm_set1_epi16(128);
    const __m128i wy1 = _mm_set1_epi16(static_cast<std::int16_t>(row.weight));
    const __m128i wy0 = _mm_sub_epi16(full, wy1);
    const __m128i no_alpha = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    auto word = [](const std::uint8_t* p) {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    };
    auto lerp = [&](__m128i a, __m128i b, __m128i w0, __m128i w1) {
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, w0), _mm_mullo_epi16(b, w1)), half), 8);
    };
    for (; i + 4 <= count; i += 4) {
      const __m128i a = _mm_setr_epi32(word(top + first[i]), word(top + first[i + 1]), word(top + first[i + 2]),
                                       word(top + first[i + 3]));
      const __m128i b = _mm_setr_epi32(word(top + second[i]), word(top + second[i + 1]), word(top + second[i + 2]),
                                       word(top + second[i + 3]));
      const __m128i d = _mm_setr_epi32(word(bottom + first[i]), word(bottom + first[i + 1]),
                                       word(bottom + first[i + 2]), word(bottom + first[i + 3]));
      const __m128i e = _mm_setr_epi32(word(bottom + second[i]), word(bottom + second[i + 1]),
                                       word(bottom + second[i + 2]), word(bottom + second[i + 3]));
      const __m128i wx1_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights.data() + i * 4));
      const __m128i wx1_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights.data() + i * 4 + 8));
      const __m128i wx0_lo = _mm_sub_epi16(full, wx1_lo);
      const __m128i wx0_hi = _mm_sub_epi16(full, wx1_hi);
      const __m128i top_lo = lerp(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), wx0_lo, wx1_lo);
      const __m128i top_hi = lerp(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), wx0_hi, wx1_hi);
      const __m128i bot_lo = lerp(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(e, zero), wx0_lo, wx1_lo);
      const __m128i bot_hi = lerp(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(e, zero), wx0_hi, wx1_hi);
      __m128i lo = lerp(top_lo, bot_lo, wy0, wy1);
      __m128i hi = lerp(top_hi, bot_hi, wy0, wy1);
      // R, G, B, A per pixel to the words 0x00RRGGBB: B, G, R, 0 in memory.
      lo = _mm_and_si128(_mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2)),
                         no_alpha);
      hi = _mm_and_si128(_mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2)),
                         no_alpha);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < count; ++i) {
      const std::uint8_t* a = top + first[i];
      const std::uint8_t* b = top + second[i];
      const std::uint8_t* d = bottom + first[i];
      const std::uint8_t* e = bottom + second[i];
      const std::uint32_t wx = weights[i * 4];
      out[i] = (blend_channel(a, b, d, e, wx, row.weight, 0) << 16) | (blend_channel(a, b, d, e, wx, row.weight, 1) << 8) |
               blend_channel(a, b, d, e, wx, row.weight, 2);
    }
  }
}

// Columns [x0, x1) of rows [y0, y1) of a complete frame drawn under
// `layout`: nearest pixel at 1:1, the fixed-point bilinear scale otherwise.
void draw_area(const std::uint8_t* rgba, std::uint32_t* pixels, const NativeLayout& layout, std::int64_t x0,
               std::int64_t x1, std::int64_t y0, std::int64_t y1) {
  const std::uint32_t w = layout.frame_width;
  const std::uint32_t h = layout.frame_height;
  const std::uint32_t W = layout.viewport_width;
  if (layout.draw_width != w || layout.draw_height != h) {
    scale_bilinear_fixed(w, h, rgba, pixels, W, layout, x0, x1, y0, y1);
    return;
  }
  for (std::int64_t Y = y0; Y < y1; ++Y) {
    const std::uint8_t* in = rgba + (static_cast<std::size_t>(Y - layout.draw_y) * w +
                                     static_cast<std::size_t>(x0 - layout.draw_x)) * 4;
    std::uint32_t* out = pixels + static_cast<std::size_t>(Y) * W;
    for (std::int64_t X = x0; X < x1; ++X, in += 4) {
      out[X] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    }
  }
}

std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Offset of a side of `draw` pixels in a viewport side of `view` pixels:
// centred when it fits, else placed so that `center` of the frame sits in
// the middle, without showing past the frame's edges.
std::int32_t axis_offset(std::uint32_t view, std::uint32_t draw, double center) {
  if (view < draw) {
    const double m = view / (2.0 * draw);
    const double c = std::clamp(center, m, 1.0 - m);
    return saturate_i32(std::round(view * 0.5 - c * draw));
  }
  return static_cast<std::int32_t>((view - draw) / 2);
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ViewScaleMode mode_from_text(std::string_view text) {
  if (text == "manual" || text == "zoom") return ViewScaleMode::Manual;
  if (text == "native") return ViewScaleMode::Native;
  if (text == "stretch") return ViewScaleMode::Stretch;
  return ViewScaleMode::Fit;
}

}  // namespace

std::string_view scale_mode_name(ViewScaleMode mode) {
  switch (mode) {
    case ViewScaleMode::Manual:
      return "manual";
    case ViewScaleMode::Native:
      return "native";
    case ViewScaleMode::Stretch:
      return "stretch";
    case ViewScaleMode::Fit:
      break;
  }
  return "fit";
}

NativeLayout layout_frame(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H,
                          const NativeViewTransform& t) {
  NativeLayout layout{W, H, 0, 0, 0, 0, w, h};
  if (w == 0 || h == 0 || W == 0 || H == 0) return layout;
  switch (t.mode) {
    case ViewScaleMode::Fit: {
      const float s = std::min(static_cast<float>(W) / static_cast<float>(w), static_cast<float>(H) / static_cast<float>(h));
      layout.draw_width = std::max<std::uint32_t>(1, saturate_u32(std::round(static_cast<double>(s * static_cast<float>(w)))));
      layout.draw_height = std::max<std::uint32_t>(1, saturate_u32(std::round(static_cast<double>(s * static_cast<float>(h)))));
      layout.draw_x = layout.draw_width > W ? 0 : static_cast<std::int32_t>((W - layout.draw_width) / 2);
      layout.draw_y = layout.draw_height > H ? 0 : static_cast<std::int32_t>((H - layout.draw_height) / 2);
      break;
    }
    case ViewScaleMode::Stretch:
      layout.draw_width = W;
      layout.draw_height = H;
      break;
    case ViewScaleMode::Manual:
    case ViewScaleMode::Native: {
      const bool native = t.mode == ViewScaleMode::Native;
      const double s = native ? 1.0 : std::min(static_cast<double>(W) / w, static_cast<double>(H) / h) * t.zoom;
      layout.draw_width = std::max<std::uint32_t>(1, saturate_u32(std::round(w * s)));
      layout.draw_height = std::max<std::uint32_t>(1, saturate_u32(std::round(h * s)));
      layout.draw_x = axis_offset(W, layout.draw_width, native ? 0.5 : t.center_x);
      layout.draw_y = axis_offset(H, layout.draw_height, native ? 0.5 : t.center_y);
      break;
    }
  }
  return layout;
}

NativeLayout render_frame_to_widget(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba,
                                    std::span<std::uint32_t> pixels, std::uint32_t W, std::uint32_t H,
                                    const NativeViewTransform& transform) {
  std::fill(pixels.begin(), pixels.end(), 0U);
  const NativeLayout layout = layout_frame(w, h, W, H, transform);
  if (layout.draw_width == 0 || layout.draw_height == 0 || pixels.size() < std::size_t{W} * H) return layout;

  const std::int64_t x0 = std::max<std::int64_t>(0, layout.draw_x);
  const std::int64_t x1 = std::min<std::int64_t>(W, std::int64_t{layout.draw_x} + layout.draw_width);
  const std::int64_t y0 = std::max<std::int64_t>(0, layout.draw_y);
  const std::int64_t y1 = std::min<std::int64_t>(H, std::int64_t{layout.draw_y} + layout.draw_height);
  if (x0 >= x1 || y0 >= y1) return layout;

  const std::size_t bytes = rgba.size();
  // A neighbour past the frame's bytes reads as black.
  auto fetch = [&](std::size_t px, std::size_t c) -> float {
    const std::size_t at = px * 4 + c;
    return at < bytes ? static_cast<float>(rgba[at]) : 0.0F;
  };
  auto pack = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r << 16) | (g << 8) | b; };

  if (bytes / 4 / w >= h) {
    draw_area(rgba.data(), pixels.data(), layout, x0, x1, y0, y1);
    return layout;
  }

  if (layout.draw_width == w && layout.draw_height == h) {
    for (std::int64_t Y = y0; Y < y1; ++Y) {
      const auto sy = static_cast<std::size_t>(Y - layout.draw_y);
      std::uint32_t* out = pixels.data() + static_cast<std::size_t>(Y) * W;
      for (std::int64_t X = x0; X < x1; ++X) {
        const std::size_t px = sy * w + static_cast<std::size_t>(X - layout.draw_x);
        out[X] = pack(static_cast<std::uint32_t>(fetch(px, 0)), static_cast<std::uint32_t>(fetch(px, 1)),
                      static_cast<std::uint32_t>(fetch(px, 2)));
      }
    }
    return layout;
  }

  // A short frame: the exact blend, with missing bytes read as black.
  struct Tap {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    float fraction = 0;
  };
  auto tap = [](std::int64_t i, std::int32_t offset, std::uint32_t source, std::uint32_t drawn) {
    float s = (static_cast<float>(i - offset) + 0.5F) * static_cast<float>(source) / static_cast<float>(drawn) - 0.5F;
    s = std::clamp(s, 0.0F, static_cast<float>(source - 1));
    Tap t;
    t.first = static_cast<std::uint32_t>(std::floor(s));
    t.second = std::min(t.first + 1, source - 1);
    t.fraction = s - static_cast<float>(t.first);
    return t;
  };
  std::vector<Tap> columns;
  columns.reserve(static_cast<std::size_t>(x1 - x0));
  for (std::int64_t X = x0; X < x1; ++X) columns.push_back(tap(X, layout.draw_x, w, layout.draw_width));

  for (std::int64_t Y = y0; Y < y1; ++Y) {
    const Tap row = tap(Y, layout.draw_y, h, layout.draw_height);
    const std::size_t top = std::size_t{row.first} * w;
    const std::size_t bottom = std::size_t{row.second} * w;
    std::uint32_t* out = pixels.data() + static_cast<std::size_t>(Y) * W;
    for (std::int64_t X = x0; X < x1; ++X) {
      const Tap& col = columns[static_cast<std::size_t>(X - x0)];
      std::uint32_t channels[3];
      for (std::size_t c = 0; c < 3; ++c) {
        const float a = fetch(top + col.first, c);
        const float b = fetch(top + col.second, c);
        const float d = fetch(bottom + col.first, c);
        const float e = fetch(bottom + col.second, c);
        const float upper = a + (b - a) * col.fraction;
        const float lower = d + (e - d) * col.fraction;
        const float v = upper + (lower - upper) * row.fraction;
        channels[c] = static_cast<std::uint32_t>(std::clamp(std::lround(v), 0L, 255L));
      }
      out[X] = pack(channels[0], channels[1], channels[2]);
    }
  }
  return layout;
}

PictureRect widget_area_of(const NativeLayout& layout, const PictureRect& r) {
  if (layout.draw_width == 0 || layout.draw_height == 0 || layout.frame_width == 0 || layout.frame_height == 0 ||
      r.width == 0 || r.height == 0) {
    return {};
  }
  const std::int64_t x0 = std::max<std::int64_t>(0, layout.draw_x);
  const std::int64_t x1 = std::min<std::int64_t>(layout.viewport_width, std::int64_t{layout.draw_x} + layout.draw_width);
  const std::int64_t y0 = std::max<std::int64_t>(0, layout.draw_y);
  const std::int64_t y1 =
      std::min<std::int64_t>(layout.viewport_height, std::int64_t{layout.draw_y} + layout.draw_height);
  // A source pixel reaches the view pixels whose bilinear taps take it; the
  // bounds are widened past that so that rounding never leaves one out.
  auto span = [](std::uint32_t start, std::uint32_t length, std::uint32_t source, std::uint32_t drawn,
                 std::int32_t offset) -> std::pair<std::int64_t, std::int64_t> {
    if (source == drawn) return {std::int64_t{offset} + start, std::int64_t{offset} + start + length};
    const double step = static_cast<double>(drawn) / source;
    return {static_cast<std::int64_t>(std::floor((start - 1.0) * step)) + offset - 2,
            static_cast<std::int64_t>(std::ceil((static_cast<double>(start) + length + 1.0) * step)) + offset + 2};
  };
  auto [ax0, ax1] = span(r.x, r.width, layout.frame_width, layout.draw_width, layout.draw_x);
  auto [ay0, ay1] = span(r.y, r.height, layout.frame_height, layout.draw_height, layout.draw_y);
  ax0 = std::max(ax0, x0);
  ax1 = std::min(ax1, x1);
  ay0 = std::max(ay0, y0);
  ay1 = std::min(ay1, y1);
  if (ax0 >= ax1 || ay0 >= ay1) return {};
  return PictureRect{static_cast<std::uint32_t>(ax0), static_cast<std::uint32_t>(ay0),
                     static_cast<std::uint32_t>(ax1 - ax0), static_cast<std::uint32_t>(ay1 - ay0)};
}

void render_widget_area(std::span<const std::uint8_t> rgba, std::span<std::uint32_t> pixels,
                        const NativeLayout& layout, const PictureRect& area) {
  const std::size_t frame_bytes = std::size_t{layout.frame_width} * layout.frame_height * 4;
  const std::size_t view_words = std::size_t{layout.viewport_width} * layout.viewport_height;
  if (area.width == 0 || area.height == 0 || rgba.size() < frame_bytes || pixels.size() < view_words) return;
  draw_area(rgba.data(), pixels.data(), layout, area.x, std::int64_t{area.x} + area.width, area.y,
            std::int64_t{area.y} + area.height);
}

nlohmann::json native_video_layout_json(const NativeLayout& layout, double scale_factor) {
  if (layout.draw_width == 0 || layout.draw_height == 0) return nullptr;
  return {{"frameWidth", layout.frame_width},       {"frameHeight", layout.frame_height},
          {"viewportWidth", layout.viewport_width}, {"viewportHeight", layout.viewport_height},
          {"drawX", layout.draw_x},                 {"drawY", layout.draw_y},
          {"drawW", layout.draw_width},             {"drawH", layout.draw_height},
          {"scaleFactor", scale_factor}};
}

NativeView::NativeView(AppEvents& events, ViewerSessionTables& sessions, PreparationMode mode)
    : events_(events), sessions_(sessions), preparation_mode_(mode) {
  screenshot_target_ = ScreenshotTarget{&default_screenshot_folder, &local_timestamp};
}

NativeView::~NativeView() {
  set_redraw_action({});
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  thread_.stop();
}

void NativeView::present_native_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba,
                                      const std::optional<std::string>& session, std::uint8_t black) {
  if (width == 0 || height == 0 || rgba.empty()) return;
  store_frame(std::make_shared<const NativeFrame>(NativeFrame{std::move(rgba), width, height, 0}), {}, 0, session,
              black);
}

void NativeView::present_native_picture(std::shared_ptr<const NativeFrame> picture,
                                        std::span<const PictureRect> changed, std::uint64_t base,
                                        const std::optional<std::string>& session, std::uint8_t black) {
  if (!picture || picture->width == 0 || picture->height == 0 || picture->rgba.empty()) return;
  store_frame(std::move(picture), changed, base, session, black);
}

void NativeView::store_frame(std::shared_ptr<const NativeFrame> frame, std::span<const PictureRect> changed,
                             std::uint64_t base, const std::optional<std::string>& session, std::uint8_t black) {
  if (session) {
    const auto active = sessions_.active();
    if (active && *active != *session) return;
  }
  if (black == 2) black = is_black_frame(frame->rgba, frame->width, frame->height, sessions_.is_screen_locked(session)) ? 1 : 0;
  native_black_.store(black);
  const bool open = open_.load();
  if (open) debounce_blackness(black);
  {
    std::lock_guard lock(frame_mutex_);
    constexpr std::size_t kMostRects = 1024;
    // The rectangles say what differs from the picture they follow; for any
    // other picture in the slot all of it is new.
    const bool all = base == 0 || changed.empty() || !frame_ || frame_->serial != base ||
                     frame_->width != frame->width || frame_->height != frame->height ||
                     frame_changed_.size() + changed.size() > kMostRects;
    if (all) {
      frame_changed_all_ = true;
      frame_changed_.clear();
    } else if (!frame_changed_all_) {
      frame_changed_.insert(frame_changed_.end(), changed.begin(), changed.end());
    }
    frame_ = std::move(frame);
  }
  if (open) wake_preparation();
}

void NativeView::debounce_blackness(std::uint8_t black) {
  const auto code = static_cast<std::uint8_t>(2 - black);
  if (code == emitted_blackness_.load()) {
    blackness_counter_.store(0);
    return;
  }
  const std::uint8_t before = blackness_counter_.fetch_add(1);
  if (before >= 1 && before != 255) {
    blackness_counter_.store(0);
    emitted_blackness_.store(code);
    emit_to_remote_view("native-frame-blackness", {{"black", black != 0}});
  }
}

void NativeView::reset_blackness() {
  emitted_blackness_.store(0);
  blackness_counter_.store(1);
  native_black_.store(1);
}

void NativeView::reset_native_video_frame() {
  last_paint_ms_.store(0);
  reset_blackness();
  {
    std::lock_guard lock(frame_mutex_);
    frame_.reset();
    frame_changed_.clear();
    frame_changed_all_ = true;
  }
  invalidate_native_frame();
}

std::uint8_t NativeView::get_native_frame_black_state(const std::optional<std::string>& session) const {
  if (!session) return 2;
  const auto active = sessions_.active();
  if (!active || *active != *session || !open_.load() || last_paint_ms_.load() == 0) return 2;
  switch (emitted_blackness_.load()) {
    case 1:
      return 1;
    case 2:
      return 0;
    default:
      return 2;
  }
}

std::shared_ptr<const NativeFrame> NativeView::latest_frame() const {
  std::lock_guard lock(frame_mutex_);
  return frame_;
}

void NativeView::note_native_frame_painted() { last_paint_ms_.store(now_unix_ms()); }

void NativeView::emit_to_remote_view(std::string_view name, const nlohmann::json& payload) {
  (void)events_.emit_all(name, payload);
  (void)events_.emit_to(kRemoteViewWindow, name, payload);
}

void NativeView::emit_relay_native_frame(std::uint32_t width, std::uint32_t height) {
  const nlohmann::json payload = {{"width", width}, {"height", height}, {"black", native_black_.load() != 0}};
  emit_to_remote_view("relay-native-frame", payload);
  (void)events_.emit_all("relay-native-frame", payload);
  (void)events_.emit_to("main", "relay-native-frame", payload);
}

std::optional<nlohmann::json> NativeView::publish_layout(const NativeLayout& layout, double scale_factor) {
  std::lock_guard lock(published_mutex_);
  if (published_ && published_->layout == layout && published_->scale_factor == scale_factor) return std::nullopt;
  published_ = Published{layout, scale_factor};
  auto json = native_video_layout_json(layout, scale_factor);
  if (json.is_null()) return std::nullopt;
  return json;
}

std::optional<nlohmann::json> NativeView::get_native_video_layout() const {
  std::lock_guard lock(published_mutex_);
  if (!published_) return std::nullopt;
  auto json = native_video_layout_json(published_->layout, published_->scale_factor);
  if (json.is_null()) return std::nullopt;
  return json;
}

bool NativeView::paint_prepared(const std::function<void(const PreparedView&)>& paint) {
  std::lock_guard lock(canvas_mutex_);
  if (!canvas_ready_ || canvas_.size() != std::size_t{canvas_layout_.viewport_width} * canvas_layout_.viewport_height) {
    return false;
  }
  paint(PreparedView{canvas_.data(), canvas_layout_, canvas_generation_, canvas_version_});
  return true;
}

std::optional<std::vector<PictureRect>> NativeView::take_prepared_damage() {
  std::lock_guard lock(canvas_mutex_);
  if (canvas_damage_all_) {
    canvas_damage_all_ = false;
    canvas_damage_.clear();
    return std::nullopt;
  }
  return std::exchange(canvas_damage_, {});
}

void NativeView::add_damage_all() {
  canvas_damage_all_ = true;
  canvas_damage_.clear();
}

void NativeView::apply_native_view_transform(std::string_view text, std::optional<double> zoom,
                                             std::optional<double> center_x, std::optional<double> center_y) {
  NativeViewTransform next;
  next.mode = mode_from_text(text);
  if (zoom && !std::isfinite(*zoom)) zoom.reset();
  switch (next.mode) {
    case ViewScaleMode::Manual:
      next.zoom = std::clamp(zoom.value_or(1.0), 0.5, 4.0);
      break;
    case ViewScaleMode::Native:
    case ViewScaleMode::Stretch:
      next.zoom = 1.0;
      break;
    case ViewScaleMode::Fit:
      if (zoom && std::abs(*zoom - 1.0) > std::numeric_limits<double>::epsilon()) {
        next.mode = ViewScaleMode::Manual;
        next.zoom = std::clamp(*zoom, 0.5, 4.0);
      }
      break;
  }
  auto centre = [](std::optional<double> v) { return std::clamp(v && std::isfinite(*v) ? *v : 0.5, 0.0, 1.0); };
  next.center_x = centre(center_x);
  next.center_y = centre(center_y);
  {
    std::lock_guard lock(transform_mutex_);
    if (!(transform_ == next)) {
      transform_ = next;
      ++transform_generation_;
    }
  }
  wake_preparation();
  post_redraw();
  emit_to_remote_view("native-view-transform-changed", {{"mode", scale_mode_name(next.mode)},
                                                        {"zoom", next.zoom},
                                                        {"centerX", next.center_x},
                                                        {"centerY", next.center_y}});
}

std::pair<NativeViewTransform, std::uint64_t> NativeView::get_native_view_transform() const {
  std::lock_guard lock(transform_mutex_);
  return {transform_, transform_generation_};
}

void NativeView::set_poster(std::shared_ptr<MainThreadPoster> poster) {
  std::lock_guard lock(poster_mutex_);
  if (!poster_) poster_ = std::move(poster);
}

std::shared_ptr<MainThreadPoster> NativeView::poster() const {
  std::lock_guard lock(poster_mutex_);
  return poster_;
}

void NativeView::set_redraw_action(std::function<void()> action) {
  std::lock_guard lock(redraw_->mutex);
  redraw_->action = std::move(action);
}

void NativeView::post_redraw() {
  {
    std::lock_guard lock(canvas_mutex_);
    add_damage_all();
  }
  schedule_redraw();
}

void NativeView::schedule_redraw() {
  const auto target = poster();
  if (!target) return;
  if (redraw_->pending.exchange(true)) return;
  const bool posted = target->post([redraw = redraw_] {
    redraw->pending.store(false);
    std::function<void()> action;
    {
      std::lock_guard lock(redraw->mutex);
      action = redraw->action;
    }
    if (action) action();
  });
  if (!posted) redraw_->pending.store(false);
}

void NativeView::invalidate_native_frame() {
  generation_.fetch_add(1);
  {
    std::lock_guard lock(published_mutex_);
    published_.reset();
  }
  post_redraw();
}

void NativeView::wake_native_view() {
  shown_.store(true);
  redraw_->pending.store(false);
  wake_preparation();
  post_redraw();
}

void NativeView::wake_preparation() {
  std::lock_guard lock(wake_mutex_);
  if (stopping_) return;
  if (preparation_mode_ == PreparationMode::thread && !thread_.joinable()) {
    try {
      thread_ = NamedThread("kavlud-gtk-video-prep", [this](StopReceiver) { run_preparation_loop(); });
    } catch (const std::exception& error) {
      // Without it the view can never paint again.
      log_line("remote-window", std::string("cannot start the video preparation thread: ") + error.what());
      std::abort();
    }
  }
  wake_pending_ = true;
  wake_cv_.notify_one();
}

bool NativeView::take_wake() {
  std::lock_guard lock(wake_mutex_);
  return std::exchange(wake_pending_, false);
}

void NativeView::run_preparation_loop() {
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      wake_cv_.wait(lock, [this] { return wake_pending_ || stopping_; });
      if (stopping_) return;
      wake_pending_ = false;
    }
    (void)prepare_native_frame();
  }
}

bool NativeView::prepare_native_frame() {
  const std::uint64_t generation = generation_.load();
  std::shared_ptr<const NativeFrame> frame;
  std::vector<PictureRect> changed;
  bool all = false;
  {
    std::lock_guard lock(frame_mutex_);
    frame = frame_;
    changed.swap(frame_changed_);
    all = std::exchange(frame_changed_all_, false);
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    std::lock_guard lock(size_mutex_);
    width = widget_width_;
    height = widget_height_;
  }
  const NativeViewTransform transform = get_native_view_transform().first;
  {
    std::lock_guard lock(canvas_mutex_);
    if (!frame || width == 0 || height == 0) {
      // What was taken is not drawn: the next preparation draws it all.
      canvas_ready_ = false;
      return false;
    }
    const NativeLayout layout = layout_frame(frame->width, frame->height, width, height, transform);
    const bool complete = frame->rgba.size() >= std::size_t{frame->width} * frame->height * 4;
    const bool partial = canvas_ready_ && !all && complete && canvas_generation_ == generation &&
                         canvas_layout_ == layout && canvas_.size() == std::size_t{width} * height;
    if (partial) {
      if (changed.empty()) return false;
      constexpr std::size_t kMostDamage = 256;
      for (const PictureRect& rect : changed) {
        const PictureRect area = widget_area_of(layout, rect);
        if (area.width == 0) continue;
        render_widget_area(frame->rgba, canvas_, layout, area);
        if (canvas_damage_all_) continue;
        if (canvas_damage_.size() < kMostDamage) {
          canvas_damage_.push_back(area);
        } else {
          add_damage_all();
        }
      }
    } else {
      canvas_.resize(std::size_t{width} * height);
      (void)render_frame_to_widget(frame->width, frame->height, frame->rgba, canvas_, width, height, transform);
      add_damage_all();
    }
    canvas_layout_ = layout;
    canvas_generation_ = generation;
    canvas_ready_ = true;
    ++canvas_version_;
  }
  // Invalidated meanwhile: the draw shows none of it, the next preparation
  // draws it all.
  if (generation_.load() != generation) return false;
  schedule_redraw();
  return true;
}

void NativeView::refresh_native_view_if_unpainted() {
  if (!open_.load() || last_paint_ms_.load() != 0) return;
  wake_native_view();
  wake_preparation();
}

void NativeView::set_widget_size(std::uint32_t width, std::uint32_t height) {
  {
    std::lock_guard lock(size_mutex_);
    if (widget_width_ == width && widget_height_ == height) return;
    widget_width_ = width;
    widget_height_ = height;
  }
  wake_preparation();
}

void NativeView::set_screenshot_target(ScreenshotTarget target) {
  std::lock_guard lock(screenshot_mutex_);
  screenshot_target_ = std::move(target);
}

std::expected<std::string, std::string> NativeView::write_screenshot_png(std::span<const std::uint8_t> png) const {
  ScreenshotTarget target;
  {
    std::lock_guard lock(screenshot_mutex_);
    target = screenshot_target_;
  }
  const auto folder = target.folder ? target.folder() : std::nullopt;
  return save_screenshot_file(folder, target.timestamp ? target.timestamp() : local_timestamp(), png);
}

namespace {

std::expected<std::shared_ptr<const NativeFrame>, std::string> capturable(std::shared_ptr<const NativeFrame> frame) {
  if (!frame) return std::unexpected("No frame received yet");
  const std::uint64_t row = std::uint64_t{frame->width} * 4;
  if (frame->height != 0 && row > std::numeric_limits<std::uint64_t>::max() / frame->height) {
    return std::unexpected("Invalid frame");
  }
  if (row * frame->height > frame->rgba.size()) return std::unexpected("Invalid frame");
  return frame;
}

}  // namespace

std::expected<std::string, std::string> NativeView::capture_native_frame_png() const {
  auto frame = capturable(latest_frame());
  if (!frame) return std::unexpected(frame.error());
  auto png = encode_png((*frame)->rgba, (*frame)->width, (*frame)->height);
  if (!png) return std::unexpected(png.error());
  return write_screenshot_png(*png);
}

std::expected<std::vector<std::uint8_t>, std::string> NativeView::capture_native_frame_jpeg() const {
  auto frame = capturable(latest_frame());
  if (!frame) return std::unexpected(frame.error());
  return encode_jpeg_thumbnail((*frame)->rgba, (*frame)->width, (*frame)->height);
}

}  // namespace kavlud::remote_view
