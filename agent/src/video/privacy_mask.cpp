#include "video/privacy_mask.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

namespace kavlud::video {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The colour offset 0..8 of the 2x2 block (i, j) inside the rectangle.
std::uint32_t noise_offset(std::uint32_t i, std::uint32_t j) {
  std::uint32_t h = (i * 0x85EBCA6BU) ^ (j * 0x9E3779B9U);
  h ^= h >> 16;
  h *= 0x7FEB352DU;
  h ^= h >> 15;
  return h % 9;
}

std::int64_t clamp_edge(std::int64_t v, std::uint32_t limit) { return std::clamp<std::int64_t>(v, 0, limit); }

// Saturating conversions that give 0 for NaN.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

constexpr double max_overlay_css_size = 4096.0;

}  // namespace

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SasMask::SasMask(Clock clock, SasMaskTimings timings) : clock_(std::move(clock)), timings_(timings) {}

std::uint64_t SasMask::now() const { return clock_(); }

void SasMask::advance() {
  const std::uint64_t now_ms = now();
  bool changed = false;
  if (state_.active && (state_.rect.width == 0 || state_.rect.height == 0 || now_ms > state_.expires_at_ms)) {
    state_.active = false;
    changed = true;
  }
  if (state_.pending && now_ms > state_.pending_deadline_ms) {
    state_.pending = false;
    changed = true;
  }
  if (changed) ++state_.generation;
}

SasMask::Guard::Guard(SasMask& mask)
    : mask_(mask), lock_(mask.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

SasMask::Guard::~Guard() {
  // Leaving by an exception may have left the holder's work half done: from
  // now on the mask keeps capture held rather than risk showing the SAS.
  if (std::uncaught_exceptions() > exceptions_at_entry_) mask_.poisoned_ = true;
}

MaskCaptureDecision SasMask::Guard::capture_allowed() {
  if (mask_.poisoned_) return {};
  mask_.advance();
  if (!mask_.state_.pending || mask_.state_.active) return MaskCaptureDecision{true, mask_.state_.generation};
  return {};
}

void SasMask::arm() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  state_.active = false;
  state_.pending = true;
  state_.pending_deadline_ms = saturating_add(now(), timings_.pending_ms);
  ++state_.generation;
}

MaskCaptureDecision SasMask::capture_allowed() {
  Guard guard(*this);
  return guard.capture_allowed();
}

bool SasMask::is_capture_held() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return true;
  advance();
  return state_.pending && !state_.active;
}

bool SasMask::set_rect(const SasMaskRect& rect) {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  // Judged on the stored fields: re-sending a lapsed but unchanged rectangle
  // counts as no change, only as a renewal.
  const bool changed = !(state_.active && state_.rect == rect);
  const bool was_pending = state_.pending;
  state_.active = true;
  state_.expires_at_ms = saturating_add(now(), timings_.rect_lifetime_ms);
  state_.rect = rect;
  state_.pending = false;
  if (changed || was_pending) ++state_.generation;
  return changed;
}

bool SasMask::clear() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  if (state_.active) {
    state_.active = false;
    state_.pending = false;
    ++state_.generation;
    return true;
  }
  if (state_.pending) {
    state_.pending = false;
    ++state_.generation;
    return true;
  }
  return false;
}

SasMaskSnapshot SasMask::snapshot() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return {};
  advance();
  return SasMaskSnapshot{state_.active, state_.expires_at_ms, state_.rect};
}

SasMaskState SasMask::state() {
  const std::lock_guard lock(mutex_);
  if (!poisoned_) advance();
  return state_;
}

SasMask& process_sas_mask() {
  static SasMask mask;
  return mask;
}

void arm_sas_capture_mask() { process_sas_mask().arm(); }
MaskCaptureDecision capture_allowed_by_mask() { return process_sas_mask().capture_allowed(); }
bool is_capture_held_for_mask() { return process_sas_mask().is_capture_held(); }
bool set_sas_mask_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  return process_sas_mask().set_rect(SasMaskRect{x, y, width, height});
}
bool clear_sas_capture_mask() { return process_sas_mask().clear(); }
SasMaskSnapshot snapshot_sas_mask() { return process_sas_mask().snapshot(); }

bool paint_mask_rect(std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t width, std::uint32_t height,
                     std::int32_t origin_x, std::int32_t origin_y, const SasMaskRect& rect) {
  // Display coordinates of the rectangle, in 64 bits so no edge overflows.
  const std::int64_t rel_x = std::int64_t{rect.x} - origin_x;
  const std::int64_t rel_y = std::int64_t{rect.y} - origin_y;
  const std::int64_t left = clamp_edge(rel_x, width);
  const std::int64_t right = clamp_edge(rel_x + rect.width, width);
  const std::int64_t top = clamp_edge(rel_y, height);
  const std::int64_t bottom = clamp_edge(rel_y + rect.height, height);
  if (right <= left || bottom <= top) return false;

  for (std::int64_t r = top; r < bottom; ++r) {
    std::size_t row_offset = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(r), stride, &row_offset)) break;
    const auto i = static_cast<std::uint32_t>((r - rel_y) / 2);
    for (std::int64_t c = left; c < right; ++c) {
      std::size_t offset = 0;
      std::size_t end = 0;
      if (__builtin_add_overflow(row_offset, static_cast<std::size_t>(4 * c), &offset) ||
          __builtin_add_overflow(offset, std::size_t{4}, &end) || end > frame.size()) {
        break;  // every later pixel of the row lies further out
      }
      const auto j = static_cast<std::uint32_t>((c - rel_x) / 2);
      const auto n = static_cast<std::uint8_t>(noise_offset(i, j));
      std::uint8_t* p = frame.data() + offset;
      p[0] = static_cast<std::uint8_t>(241 + n);
      p[1] = static_cast<std::uint8_t>(238 + n);
      p[2] = static_cast<std::uint8_t>(239 + n);
      p[3] = 255;
    }
  }
  return true;
}

bool paint_privacy_mask(SasMask& mask, std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t width,
                        std::uint32_t height, std::int32_t origin_x, std::int32_t origin_y) {
  const SasMaskSnapshot snapshot = mask.snapshot();
  if (!snapshot.active) return false;
  return paint_mask_rect(frame, stride, width, height, origin_x, origin_y, snapshot.rect);
}

bool paint_privacy_mask(std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t width, std::uint32_t height,
                        std::int32_t origin_x, std::int32_t origin_y) {
  return paint_privacy_mask(process_sas_mask(), frame, stride, width, height, origin_x, origin_y);
}

std::expected<SasMaskRect, std::string> sas_mask_rect_for_overlay(const SasOverlayArgs& args, double scale,
                                                                  std::pair<std::int32_t, std::int32_t> position) {
  const double dx = position.first + scale * args.x.value_or(0.0);
  const double dy = position.second + scale * args.y.value_or(0.0);
  constexpr double lowest = -2147483648.0;
  constexpr double highest = 2147483647.0;
  if (dx < lowest || dx > highest || dy < lowest || dy > highest) {
    return std::unexpected(std::string("Security overlay is outside the desktop"));
  }
  SasMaskRect rect;
  rect.x = saturate_i32(std::floor(dx));
  rect.y = saturate_i32(std::floor(dy));
  rect.width = std::max(saturate_u32(std::ceil(args.width.value_or(0.0) * scale)), std::uint32_t{1});
  rect.height = std::max(saturate_u32(std::ceil(args.height.value_or(0.0) * scale)), std::uint32_t{1});
  return rect;
}

std::expected<void, std::string> apply_sas_capture_mask(SasMask& mask, const SasOverlayArgs& args,
                                                        const SasMaskWindow* main_window,
                                                        const std::function<void()>& request_refresh) {
  if (!args.visible) {
    if (mask.clear() && request_refresh) request_refresh();
    return {};
  }
  for (const auto& value : {args.x, args.y, args.width, args.height}) {
    if (value && !std::isfinite(*value)) return std::unexpected(std::string("Invalid security overlay coordinates"));
  }
  const double width = args.width.value_or(0.0);
  const double height = args.height.value_or(0.0);
  if (width <= 0.0 || width > max_overlay_css_size || height <= 0.0 || height > max_overlay_css_size) {
    return std::unexpected(std::string("Invalid security overlay size"));
  }
  if (main_window == nullptr) return std::unexpected(std::string("The application window is unavailable"));
  const auto scale = main_window->scale_factor();
  if (!scale) return std::unexpected(scale.error());
  const auto position = main_window->inner_position();
  if (!position) return std::unexpected(position.error());
  const auto rect = sas_mask_rect_for_overlay(args, *scale, *position);
  if (!rect) return std::unexpected(rect.error());
  if (mask.set_rect(*rect) && request_refresh) request_refresh();
  return {};
}

}  // namespace kavlud::video
