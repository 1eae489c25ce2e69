#pragma once
// The X11 screen grabber: the displays of an X server (one per RandR monitor
// of each screen) and a shared-memory capturer for one of them. The frame
// type and the capturer interface (video/screen_capturer.hpp) need no X
// server, so code above them can be tested with a fake capturer.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "video/screen_capturer.hpp"
#include "x11_capture/xcb_connection.hpp"

namespace kavlud::x11_capture {

class X11DamageWatch;

// One capturable display: an area of one X screen's root window.
struct X11Display {
  int screen = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  friend bool operator==(const X11Display&, const X11Display&) = default;
};

// The displays of every screen of `connection`: each screen's active RandR
// monitors in reply order, or the whole screen when it has no monitor list
// (no RandR 1.5, or no active monitor).
[[nodiscard]] std::vector<X11Display> list_x11_displays(const XcbConnection& connection);

// A capturer on its own connection with one shared-memory segment sized to
// its display. The segment is marked for removal as soon as it is attached,
// so it disappears with the process however that ends.
//
// A grabber opened on one of the listed displays follows that entry of the
// list when the screen's layout changes (a resolution or monitor change
// announced by RandR, or a grab that no longer fits the screen): it reads
// the list again, takes the entry at the same position and grabs that, with
// a segment that grows when needed. A grabber of any other area keeps it.
class X11ShmGrabber final : public video::ScreenCapturer {
 public:
  // Connects to `display_name` (empty: $DISPLAY) and prepares grabs of
  // `display`. Fails naming the call: "xcb_connect: …", "shmget: …",
  // "xcb_shm_attach: …", or when the screen's pixel format is not 32-bit
  // little-endian BGRX.
  [[nodiscard]] static std::expected<std::unique_ptr<X11ShmGrabber>, std::string> create(
      const std::string& display_name, const X11Display& display);

  X11ShmGrabber(const X11ShmGrabber&) = delete;
  X11ShmGrabber& operator=(const X11ShmGrabber&) = delete;
  ~X11ShmGrabber() override;

  // The display's current image. Fails with "xcb_shm_get_image: BadMatch
  // (error 8)" when a fixed area no longer fits the screen, and with
  // "X11 capture: display {n} is gone" when a followed display's position
  // is no longer listed.
  [[nodiscard]] std::expected<video::BgraFrame, std::string> grab() override;
  // Only `rows` of the display into the same segment, one request each,
  // the rest as the grabs before left it; the whole display after a layout
  // change or when a part cannot be had.
  [[nodiscard]] std::expected<video::BgraFrame, std::string> grab_rows(std::span<const video::RowSpan> rows) override;
  // Starts a damage watch of the display on a connection of its own; on a
  // server without DAMAGE (or when the watch cannot start) it says so once
  // in the log and the capture goes on at its own pace.
  void report_changes_to(std::function<void()> report) override;
  // The rows the damage watch's reports named; false without a watch.
  [[nodiscard]] bool take_reported_rows(std::vector<video::RowSpan>& rows) override;

  [[nodiscard]] const X11Display& display() const { return display_; }

 private:
  X11ShmGrabber(XcbConnection connection, std::string display_name, X11Display display, xcb_window_t root);

  // A segment of at least `size` bytes, attached to the server.
  [[nodiscard]] std::expected<void, std::string> reserve_segment(std::size_t size);
  void release_segment();
  // Whether a RandR layout notification arrived since the last call.
  [[nodiscard]] bool layout_changed();
  // Takes the followed display's current entry of the list.
  [[nodiscard]] std::expected<void, std::string> follow_display();
  [[nodiscard]] std::expected<video::BgraFrame, std::string> grab_once(bool& bad_match);
  // The frame of the segment as the last grab left it.
  [[nodiscard]] video::BgraFrame segment_frame() const;

  XcbConnection connection_;
  std::string display_name_;
  X11Display display_;
  xcb_window_t root_ = 0;
  std::uint32_t stride_ = 0;
  std::uint32_t segment_ = 0;  // the server's id for the segment, 0 while not attached
  std::uint8_t* memory_ = nullptr;
  std::size_t capacity_ = 0;  // bytes of the attached segment
  std::size_t size_ = 0;      // bytes of one image of the display
  // The display's position in list_x11_displays when it was opened on a
  // listed entry; none for an area of the caller's choosing.
  std::optional<std::size_t> position_;
  std::uint8_t randr_first_event_ = 0;  // 0: layout notifications are not selected
  std::unique_ptr<X11DamageWatch> damage_;
};

}  // namespace kavlud::x11_capture
