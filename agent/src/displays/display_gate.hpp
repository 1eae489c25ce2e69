#pragma once
// The viewer's display gate, one per remote session: frames are shown only
// while the viewer knows which host display is captured and its geometry and
// no display switch it asked for is still unconfirmed. Every change of that
// knowledge advances the generation; a frame decoded under an older
// generation is dropped, so no frame of the previous display reaches the
// screen after a switch.
//
// Every operation takes the gate's mutex for its whole duration; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "video/display_message.hpp"

namespace kavlud::displays {

struct DisplayGateLimits {
  // How long the gate may stay closed without a frame shown before the
  // session counts it as timed out.
  std::chrono::steady_clock::duration closed_timeout = std::chrono::seconds(30);
};

// The host's active display as listed.
struct DisplayGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;

  friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

class DisplayGate {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock that stamps closings; tests pass their own.
  explicit DisplayGate(DisplayGateLimits limits = {}, std::function<Clock::time_point()> now = &Clock::now)
      : limits_(limits), now_(std::move(now)) {}

  // Starts over for a new session or transport: closed, waiting for a list,
  // with `pending` (the remembered display) as the switch to wait for.
  void reset_display_gate(std::optional<std::uint32_t> pending);
  // The viewer asked for display `index`: closes until a list confirms it.
  // Asking again for the display already pending changes nothing.
  void begin_display_switch(std::uint32_t index);
  // Drops a pending switch (closing the gate); nothing when none is pending.
  void cancel_display_switch();
  // Applies a received "display_list"; returns whether anything changed.
  bool apply_display_list_to_gate(std::uint32_t active, std::span<const video::DisplayInfo> displays,
                                  bool screen_locked, std::optional<std::uint32_t> floor);

  [[nodiscard]] std::optional<std::uint32_t> pending_display_selection() const;
  [[nodiscard]] bool is_display_active_in_gate(std::uint32_t index) const;
  [[nodiscard]] bool display_gate_is_ready() const;
  [[nodiscard]] bool display_gate_is_presenting() const;
  [[nodiscard]] std::uint64_t display_gate_generation() const;
  [[nodiscard]] std::optional<std::uint32_t> display_gate_frame_floor() const;
  // Closed for at least the limit without a frame shown since.
  [[nodiscard]] bool display_gate_timed_out(Clock::time_point now) const;

  // Shows `frame` with `present(std::move(frame))` if `generation` (read
  // before decoding) is still current and the gate is open; the gate stays
  // locked during the call, so no switch or list can come in between.
  // `present` must not call into the gate. Otherwise the frame is released
  // unshown. Returns whether it was shown.
  template <class Frame, class Present>
  bool present_if_current(std::uint64_t generation, Frame frame, Present&& present) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !ready_locked()) return false;
    std::forward<Present>(present)(std::move(frame));
    presented_ = true;
    return true;
  }

 private:
  [[nodiscard]] bool ready_locked() const { return geometry_.has_value() && !pending_switch_.has_value(); }
  void close_locked();

  const DisplayGateLimits limits_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mutex_;
  std::optional<std::uint32_t> pending_switch_;
  std::optional<std::uint32_t> host_active_;
  std::optional<std::uint32_t> floor_;
  std::optional<Clock::time_point> closed_since_;
  std::uint64_t generation_ = 0;
  std::optional<DisplayGeometry> geometry_;
  bool screen_locked_ = false;
  bool presented_ = false;
};

}  // namespace kavlud::displays
