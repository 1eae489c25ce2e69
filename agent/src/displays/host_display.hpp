#pragma once
// The host's displays: the list viewers choose from, the process-wide
// selected display that capture follows, and "host-display.json", which
// remembers the user's last choice across sessions.
//
// The X server is reached through a DisplaySource, so the list and selection
// rules can be tested with any number of monitors (a real Xvfb has one).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/user_files.hpp"
#include "video/display_message.hpp"
#include "x11_capture/x11_grabber.hpp"
#include "x11_capture/xcb_connection.hpp"

namespace kavlud::displays {

// What display handling needs of the X server. Each call asks the server
// afresh; nothing is cached between calls.
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // The capturable displays, one per RandR monitor of each screen, in order.
  [[nodiscard]] virtual std::expected<std::vector<x11_capture::X11Display>, std::string> list_displays() = 0;
  // The active RandR monitors of the default screen's root, in reply order.
  [[nodiscard]] virtual std::expected<std::vector<x11_capture::MonitorGeometry>, std::string> active_monitors() = 0;
  // A capturer for one entry of list_displays().
  [[nodiscard]] virtual std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_capturer(
      const x11_capture::X11Display& display) = 0;
};

// The X server named by `display_name` (empty: $DISPLAY), one connection per
// call.
class X11DisplaySource final : public DisplaySource {
 public:
  explicit X11DisplaySource(std::string display_name = {}) : display_name_(std::move(display_name)) {}
  [[nodiscard]] std::expected<std::vector<x11_capture::X11Display>, std::string> list_displays() override;
  [[nodiscard]] std::expected<std::vector<x11_capture::MonitorGeometry>, std::string> active_monitors() override;
  [[nodiscard]] std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_capturer(
      const x11_capture::X11Display& display) override;

 private:
  std::string display_name_;
};

// The content of "host-display.json".
struct HostDisplayStore {
  std::uint32_t active = 0;              // the display the user selected last
  std::vector<std::string> macos_order;  // unused here; kept as the file has it

  friend bool operator==(const HostDisplayStore&, const HostDisplayStore&) = default;
};

}  // namespace kavlud::displays

namespace kavlud::json {
class Value;
}

namespace kavlud::displays {

// The strict reader's hook for the store (see common/json.hpp).
std::expected<void, std::string> read_json_value(const json::Value& value, HostDisplayStore& out);

inline constexpr std::string_view host_display_file_name = "host-display.json";
// A store larger than this is not one this program wrote; it reads as absent.
inline constexpr std::size_t host_display_store_max_bytes = 64 * 1024;

// Reads the store (object or array form, unknown keys ignored).
[[nodiscard]] std::expected<HostDisplayStore, std::string> parse_host_display_store(std::string_view text);
// Indented JSON: "active", then "macos_order" ([] when empty), no final line
// break.
[[nodiscard]] std::string serialize_host_display_store(const HostDisplayStore& store);

// The index of the display host capture uses; 0 at start. Set by selection
// and restore, read by the capture loop on every iteration. The program's one
// belongs to its start-up context; tests make their own.
class DisplaySelection {
 public:
  [[nodiscard]] std::uint32_t get() const noexcept { return index_.load(std::memory_order_relaxed); }
  void set(std::uint32_t index) noexcept { index_.store(index, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> index_{0};
};

// The area of the desktop the captured frames cover, for the input side.
struct CaptureArea {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;

  friend bool operator==(const CaptureArea&, const CaptureArea&) = default;
};

// Listing, opening and selecting the host's displays. Safe to use from
// several threads as long as the DisplaySource is.
class HostDisplays {
 public:
  // `files` is the per-user directory (none: the store is not kept);
  // `selection` must outlive this object.
  HostDisplays(DisplaySource& source, std::optional<UserFiles> files, DisplaySelection& selection)
      : source_(source), files_(std::move(files)), selection_(selection) {}

  // On a Wayland session the list comes from the portal's streams instead of
  // the X server; an unset function means X11.
  void set_wayland_display_list(std::function<std::vector<video::DisplayInfo>()> list) {
    wayland_list_ = std::move(list);
  }

  // The displays viewers can choose from; empty when listing fails.
  [[nodiscard]] std::vector<video::DisplayInfo> list_capture_displays() const;
  // The record of X11 display `position`; origin and primary flag come from
  // the default screen's RandR monitor at the same position (monitor 0 always
  // counts as primary); without one, origin 0, 0 and primary for position 0.
  [[nodiscard]] video::DisplayInfo describe_x11_display(std::uint32_t position,
                                                        const x11_capture::X11Display& display) const;
  // A capturer for the display at `index`. Errors: "Could not list displays:
  // {}", "Display not found", "Could not open screen capture: {}".
  [[nodiscard]] std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_display_capturer(
      std::uint32_t index) const;
  // Makes `index` the captured display and remembers it in the store (a
  // failed write is logged and does not undo the selection). Errors: "No
  // displays available", "Invalid display index".
  [[nodiscard]] std::expected<void, std::string> select_capture_display(std::uint32_t index) const;
  // Sets the selection to the stored choice when that display is listed,
  // otherwise to 0.
  void restore_selected_display() const;
  // The display capture uses now.
  [[nodiscard]] std::uint32_t selected_display_index() const noexcept { return selection_.get(); }
  // The area of the selected display for frames of `width` x `height` (origin
  // 0, 0 when the selected display is not listed).
  [[nodiscard]] CaptureArea capture_area_for_display(std::uint32_t width, std::uint32_t height) const;
  // capture_area_for_display, handed to the input side's set_capture_area.
  void update_capture_area_for_display(std::uint32_t width, std::uint32_t height,
                                       const std::function<void(const CaptureArea&)>& set_capture_area) const;

  // The path of "host-display.json", or none when the directory is unknown.
  [[nodiscard]] std::optional<std::filesystem::path> host_display_store_path() const;
  // The store, or none when it is missing, unreadable or invalid.
  [[nodiscard]] std::optional<HostDisplayStore> load_host_display_store() const;

 private:
  [[nodiscard]] video::DisplayInfo describe(
      std::uint32_t position, const x11_capture::X11Display& display,
      const std::expected<std::vector<x11_capture::MonitorGeometry>, std::string>& monitors) const;

  DisplaySource& source_;
  std::optional<UserFiles> files_;
  DisplaySelection& selection_;
  std::function<std::vector<video::DisplayInfo>()> wayland_list_;
};

}  // namespace kavlud::displays
