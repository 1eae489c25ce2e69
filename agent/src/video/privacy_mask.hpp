#pragma once
// The privacy mask over the short authentication string: while a session is
// being set up the host's main window shows the SAS, and capture keeps that
// overlay out of every frame that leaves the host. Capture is held back once
// the session keys exist until the window reports where the overlay is; from
// then on the rectangle is painted over with grey noise until the window
// hides the overlay or stops renewing it.
//
// One process-wide state behind one mutex. Arming runs on the signaling task,
// the command on the dispatcher, painting on the capture thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace kavlud::video {

// How long arming holds capture, and how long a rectangle lives after it was
// last set. Tests use their own clock rather than shorter values.
struct SasMaskTimings {
  std::uint64_t pending_ms = 11'000;
  std::uint64_t rect_lifetime_ms = 15'000;
};

// The overlay in desktop pixels.
struct SasMaskRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const SasMaskRect&, const SasMaskRect&) = default;
};

struct SasMaskState {
  bool active = false;
  std::uint64_t expires_at_ms = 0;
  SasMaskRect rect;
  bool pending = false;
  std::uint64_t pending_deadline_ms = 0;
  std::uint64_t generation = 0;
};

struct SasMaskSnapshot {
  bool active = false;
  std::uint64_t expires_at_ms = 0;
  SasMaskRect rect;
};

struct MaskCaptureDecision {
  bool allowed = false;
  std::uint64_t generation = 0;  // 0 when not allowed
};

// The wall clock as UNIX milliseconds, saturating; before 1970 gives 0.
[[nodiscard]] std::uint64_t unix_time_ms();

// The mask state and its lock. Every operation takes the lock briefly and
// first applies expiry as of `now_ms`. If a holder of the lock left by an
// exception, the mask fails closed: capture is held, nothing changes, no
// rectangle is reported and arming does nothing.
class SasMask {
 public:
  using Clock = std::function<std::uint64_t()>;

  explicit SasMask(Clock clock = unix_time_ms, SasMaskTimings timings = {});

  // Holds the lock, for the capture loop's last check and the push of a
  // batch, so arming or a new rectangle waits until the batch is in the hub.
  class Guard {
   public:
    explicit Guard(SasMask& mask);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Applies expiry and returns the decision capture_allowed would give.
    [[nodiscard]] MaskCaptureDecision capture_allowed();
    [[nodiscard]] std::uint64_t generation() const { return mask_.state_.generation; }

   private:
    SasMask& mask_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // The session keys and the SAS have just been derived on the target:
  // capture waits for the overlay's rectangle.
  void arm();
  // Allowed unless capture is armed and no rectangle is in force.
  [[nodiscard]] MaskCaptureDecision capture_allowed();
  // True while capture waits for the rectangle.
  [[nodiscard]] bool is_capture_held();
  // Sets the rectangle (and renews its lifetime); true when it differs from
  // the active one.
  bool set_rect(const SasMaskRect& rect);
  // Clears the rectangle or the pending mark; true when anything changed.
  bool clear();
  [[nodiscard]] SasMaskSnapshot snapshot();
  // A copy of the whole state after applying expiry, for tests and metrics.
  [[nodiscard]] SasMaskState state();

 private:
  void advance();  // lock held
  std::uint64_t now() const;

  Clock clock_;
  SasMaskTimings timings_;
  std::mutex mutex_;
  SasMaskState state_;
  bool poisoned_ = false;
};

// The process-wide mask, created on first use.
[[nodiscard]] SasMask& process_sas_mask();

void arm_sas_capture_mask();
[[nodiscard]] MaskCaptureDecision capture_allowed_by_mask();
[[nodiscard]] bool is_capture_held_for_mask();
bool set_sas_mask_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
bool clear_sas_capture_mask();
[[nodiscard]] SasMaskSnapshot snapshot_sas_mask();

// Paints the noise pattern over `rect` clipped to a width x height frame of
// 32-bit pixels (B, G, R, fourth byte) whose display starts at (origin_x,
// origin_y) on the desktop. Pixels whose bytes pass the end of `frame` are
// skipped. Returns true when any row was painted. The pattern depends only on
// the position inside the rectangle, so an unmoved rectangle changes no block.
bool paint_mask_rect(std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t width, std::uint32_t height,
                     std::int32_t origin_x, std::int32_t origin_y, const SasMaskRect& rect);

// paint_mask_rect with the active rectangle of `mask` (of the process-wide
// mask in the second form); false when none is active.
bool paint_privacy_mask(SasMask& mask, std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t width,
                        std::uint32_t height, std::int32_t origin_x, std::int32_t origin_y);
bool paint_privacy_mask(std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t width, std::uint32_t height,
                        std::int32_t origin_x, std::int32_t origin_y);

// The arguments of the main window's set_sas_capture_mask command, in CSS
// pixels of the window's content; absent values are empty.
struct SasOverlayArgs {
  bool visible = false;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;

  friend bool operator==(const SasOverlayArgs&, const SasOverlayArgs&) = default;
};

// What the command needs of the main window; implemented by the GUI layer.
class SasMaskWindow {
 public:
  virtual ~SasMaskWindow() = default;
  [[nodiscard]] virtual std::expected<double, std::string> scale_factor() const = 0;
  // The top-left corner of the window's content on the desktop, physical pixels.
  [[nodiscard]] virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string> inner_position() const = 0;
};

// The desktop rectangle of an overlay shown at `args` in a window at
// `position` with `scale`. Errors: "Security overlay is outside the desktop".
[[nodiscard]] std::expected<SasMaskRect, std::string> sas_mask_rect_for_overlay(
    const SasOverlayArgs& args, double scale, std::pair<std::int32_t, std::int32_t> position);

// The body of set_sas_capture_mask. `main_window` is null when the window
// labelled "main" does not exist. `request_refresh` runs when the mask
// changed, so capture sends a full refresh without waiting for its pacing.
// Errors: "Invalid security overlay coordinates", "Invalid security overlay
// size", "The application window is unavailable", the window's own errors,
// "Security overlay is outside the desktop".
[[nodiscard]] std::expected<void, std::string> apply_sas_capture_mask(SasMask& mask, const SasOverlayArgs& args,
                                                                      const SasMaskWindow* main_window,
                                                                      const std::function<void()>& request_refresh);

}  // namespace kavlud::video
