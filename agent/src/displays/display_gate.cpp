#include "displays/display_gate.hpp"

namespace kavlud::displays {

void DisplayGate::close_locked() {
  if (presented_) closed_since_ = now_();
  presented_ = false;
  ++generation_;
}

void DisplayGate::reset_display_gate(std::optional<std::uint32_t> pending) {
  std::lock_guard lock(mutex_);
  pending_switch_ = pending;
  host_active_.reset();
  floor_.reset();
  closed_since_.reset();
  geometry_.reset();
  screen_locked_ = false;
  presented_ = false;
  ++generation_;
}

void DisplayGate::begin_display_switch(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (pending_switch_ == index) return;
  close_locked();
  pending_switch_ = index;
}

void DisplayGate::cancel_display_switch() {
  std::lock_guard lock(mutex_);
  if (!pending_switch_) return;
  pending_switch_.reset();
  close_locked();
}

bool DisplayGate::apply_display_list_to_gate(std::uint32_t active, std::span<const video::DisplayInfo> displays,
                                             bool screen_locked, std::optional<std::uint32_t> floor) {
  std::lock_guard lock(mutex_);
  // A list without a floor keeps the old one only for the same display and
  // lock state; anything else starts a new sequence.
  std::optional<std::uint32_t> new_floor = floor;
  if (!new_floor && host_active_ == active && screen_locked_ == screen_locked) new_floor = floor_;

  std::optional<DisplayGeometry> new_geometry;
  for (const video::DisplayInfo& display : displays) {
    if (display.index == active && display.width != 0 && display.height != 0) {
      new_geometry = DisplayGeometry{display.width, display.height, display.origin_x, display.origin_y};
      break;
    }
  }

  // A switch to a display the host does not list at all (a remembered
  // monitor since unplugged) can never complete: the host refuses it, so
  // the picture follows the host's active display instead of waiting.
  if (pending_switch_ && !displays.empty()) {
    bool listed = false;
    for (const video::DisplayInfo& display : displays) listed = listed || display.index == *pending_switch_;
    if (!listed) pending_switch_.reset();
  }

  const bool completes_switch = new_geometry.has_value() && pending_switch_ == active;
  const bool changed = host_active_ != active || geometry_ != new_geometry || screen_locked_ != screen_locked ||
                       floor_ != new_floor || completes_switch;
  if (changed) close_locked();
  if ((screen_locked || new_floor.has_value()) && !closed_since_) closed_since_ = now_();

  host_active_ = active;
  geometry_ = new_geometry;
  screen_locked_ = screen_locked;
  floor_ = new_floor;
  if (completes_switch) pending_switch_.reset();
  return changed;
}

std::optional<std::uint32_t> DisplayGate::pending_display_selection() const {
  std::lock_guard lock(mutex_);
  return pending_switch_;
}

bool DisplayGate::is_display_active_in_gate(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  return ready_locked() && host_active_ == index;
}

bool DisplayGate::display_gate_is_ready() const {
  std::lock_guard lock(mutex_);
  return ready_locked();
}

bool DisplayGate::display_gate_is_presenting() const {
  std::lock_guard lock(mutex_);
  return ready_locked() && presented_;
}

std::uint64_t DisplayGate::display_gate_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<std::uint32_t> DisplayGate::display_gate_frame_floor() const {
  std::lock_guard lock(mutex_);
  return floor_;
}

bool DisplayGate::display_gate_timed_out(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (presented_ || !closed_since_) return false;
  const Clock::duration closed = now > *closed_since_ ? now - *closed_since_ : Clock::duration::zero();
  return closed >= limits_.closed_timeout;
}

}  // namespace kavlud::displays
