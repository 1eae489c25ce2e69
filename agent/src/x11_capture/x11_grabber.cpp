#include "x11_capture/x11_grabber.hpp"

#include "kavlud/core/result.hpp"

#include "common/log.hpp"
#include "x11_capture/x11_damage.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/randr.h>
#include <xcb/shm.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace kavlud::x11_capture {
namespace {

std::string system_failed(std::string_view call, int error) {
  return std::string(call) + ": " + std::error_code(error, std::system_category()).message();
}

const xcb_visualtype_t* find_visual(const xcb_screen_t& screen, xcb_visualid_t id) {
  for (xcb_depth_iterator_t depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0;
       xcb_depth_next(&depth)) {
    for (xcb_visualtype_iterator_t visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
         xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == id) return visual.data;
    }
  }
  return nullptr;
}

// Z-pixmap images of the root are copied as they are, so the screen must
// already store pixels as little-endian 32-bit 0x00RRGGBB (bytes B, G, R, X).
std::expected<void, std::string> check_pixel_format(const XcbConnection& connection, const xcb_screen_t& screen) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  bool has_32_bit_pixels = false;
  for (xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0;
       xcb_format_next(&format)) {
    if (format.data->depth == screen.root_depth) has_32_bit_pixels = format.data->bits_per_pixel == 32;
  }
  const xcb_visualtype_t* visual = find_visual(screen, screen.root_visual);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !has_32_bit_pixels || visual == nullptr ||
      visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || visual->red_mask != 0xff0000u ||
      visual->green_mask != 0x00ff00u || visual->blue_mask != 0x0000ffu) {
    return std::unexpected("X11 capture: the screen's pixel format (depth " + std::to_string(screen.root_depth) +
                           ") is not 32-bit BGRX");
  }
  return {};
}

X11Display whole_screen(int number, const xcb_screen_t& screen) {
  return {number, 0, 0, screen.width_in_pixels, screen.height_in_pixels};
}

}  // namespace

std::vector<X11Display> list_x11_displays(const XcbConnection& connection) {
  std::vector<X11Display> displays;
  const int count = connection.screen_count();
  for (int number = 0; number < count; ++number) {
    const xcb_screen_t* screen = connection.screen(number);
    if (screen == nullptr) break;
    auto monitors = randr_active_monitors(connection, screen->root);
    if (!monitors || monitors->empty()) {
      displays.push_back(whole_screen(number, *screen));
      continue;
    }
    for (const MonitorGeometry& monitor : *monitors) {
      displays.push_back({number, monitor.x, monitor.y, monitor.width, monitor.height});
    }
  }
  return displays;
}

std::expected<std::unique_ptr<X11ShmGrabber>, std::string> X11ShmGrabber::create(const std::string& display_name,
                                                                                   const X11Display& display) {
  XcbConnection connection = KAVLUD_TRY(XcbConnection::connect(display_name));
  const xcb_screen_t* screen = connection.screen(display.screen);
  if (screen == nullptr) return std::unexpected("xcb_connect: no screen " + std::to_string(display.screen));
  KAVLUD_TRY(check_pixel_format(connection, *screen));
  if (display.width == 0 || display.height == 0) {
    return std::unexpected(std::string("X11 capture: the display has no area"));
  }

  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
  if (extension == nullptr || extension->present == 0) {
    return std::unexpected(std::string("xcb_shm_query_version: the X server has no MIT-SHM extension"));
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  if (error) return std::unexpected(xcb_error_text("xcb_shm_query_version", *error));
  if (!version) return std::unexpected(connection.missing_reply_text("xcb_shm_query_version"));

  std::unique_ptr<X11ShmGrabber> grabber(
      new X11ShmGrabber(std::move(connection), display_name, display, screen->root));
  grabber->stride_ = 4u * display.width;
  grabber->size_ = std::size_t{grabber->stride_} * display.height;
  KAVLUD_TRY(grabber->reserve_segment(grabber->size_));

  // Only a listed display can be found again after a layout change.
  const std::vector<X11Display> listed = list_x11_displays(grabber->connection_);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i] == display) {
      grabber->position_ = i;
      break;
    }
  }
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (grabber->position_ && randr != nullptr && randr->present != 0) {
    // The listing above announced the RandR version, so the selection is
    // understood. Without it the grabber still follows after a BadMatch.
    const auto changes = static_cast<std::uint16_t>(XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                    XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                    XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    error.reset(xcb_request_check(c, xcb_randr_select_input_checked(c, screen->root, changes)));
    if (!error) grabber->randr_first_event_ = randr->first_event;
  }
  return grabber;
}

std::expected<void, std::string> X11ShmGrabber::reserve_segment(std::size_t size) {
  if (segment_ != 0 && capacity_ >= size) return {};
  release_segment();
  xcb_connection_t* c = connection_.get();
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::unexpected(system_failed("shmget", errno));
  void* memory = ::shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    const int shmat_error = errno;
    ::shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(system_failed("shmat", shmat_error));
  }
  memory_ = static_cast<std::uint8_t*>(memory);
  // Marked now, the segment goes away with the last detach, even if this
  // process is killed; Linux still lets the X server attach it by id.
  if (::shmctl(id, IPC_RMID, nullptr) != 0) return std::unexpected(system_failed("shmctl", errno));

  const std::uint32_t segment = xcb_generate_id(c);
  XcbReply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0)));
  if (error) return std::unexpected(xcb_error_text("xcb_shm_attach", *error));
  if (xcb_connection_has_error(c) != 0) return std::unexpected(connection_.missing_reply_text("xcb_shm_attach"));
  segment_ = segment;
  capacity_ = size;
  return {};
}

void X11ShmGrabber::release_segment() {
  if (segment_ != 0) {
    xcb_shm_detach(connection_.get(), segment_);
    xcb_flush(connection_.get());
    segment_ = 0;
  }
  if (memory_ != nullptr) ::shmdt(memory_);
  memory_ = nullptr;
  capacity_ = 0;
}

bool X11ShmGrabber::layout_changed() {
  if (randr_first_event_ == 0) return false;
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
    const unsigned type = event->response_type & 0x7fu;
    changed = changed || type == randr_first_event_ + unsigned{XCB_RANDR_SCREEN_CHANGE_NOTIFY} ||
              type == randr_first_event_ + unsigned{XCB_RANDR_NOTIFY};
    std::free(event);
  }
  return changed;
}

std::expected<void, std::string> X11ShmGrabber::follow_display() {
  const std::vector<X11Display> listed = list_x11_displays(connection_);
  if (*position_ >= listed.size()) {
    return std::unexpected("X11 capture: display " + std::to_string(*position_ + 1) + " is gone");
  }
  const X11Display& now = listed[*position_];
  if (now == display_) return {};
  if (now.width == 0 || now.height == 0) return std::unexpected(std::string("X11 capture: the display has no area"));
  const std::uint32_t stride = 4u * now.width;
  const std::size_t size = std::size_t{stride} * now.height;
  KAVLUD_TRY(reserve_segment(size));
  display_ = now;
  if (damage_) damage_->set_area(now);
  stride_ = stride;
  size_ = size;
  return {};
}

X11ShmGrabber::X11ShmGrabber(XcbConnection connection, std::string display_name, X11Display display,
                             xcb_window_t root)
    : connection_(std::move(connection)), display_name_(std::move(display_name)), display_(display), root_(root) {}

X11ShmGrabber::~X11ShmGrabber() {
  damage_.reset();
  release_segment();
}

void X11ShmGrabber::report_changes_to(std::function<void()> report) {
  damage_.reset();
  auto watch = X11DamageWatch::start(display_name_, display_, std::move(report));
  if (!watch) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) log_line("x11-capture", "no damage reports, capturing at the frame rate: " + watch.error());
    return;
  }
  damage_ = std::move(*watch);
}

bool X11ShmGrabber::take_reported_rows(std::vector<video::RowSpan>& rows) {
  if (!damage_) return ScreenCapturer::take_reported_rows(rows);
  return damage_->take_rows(rows);
}

std::expected<video::BgraFrame, std::string> X11ShmGrabber::grab() {
  if (!position_) {
    bool bad_match = false;
    return grab_once(bad_match);
  }
  if (layout_changed()) KAVLUD_TRY(follow_display());
  bool bad_match = false;
  auto frame = grab_once(bad_match);
  // The screen shrank before its notification came in (or RandR events are
  // not selected): read the layout now and grab once more.
  if (!frame && bad_match) {
    (void)layout_changed();
    KAVLUD_TRY(follow_display());
    frame = grab_once(bad_match);
  }
  return frame;
}

std::expected<video::BgraFrame, std::string> X11ShmGrabber::grab_once(bool& bad_match) {
  xcb_connection_t* c = connection_.get();
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, root_, display_.x, display_.y, display_.width, display_.height, ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
      &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  bad_match = error && error->error_code == XCB_MATCH;
  if (error) return std::unexpected(xcb_error_text("xcb_shm_get_image", *error));
  if (!reply) return std::unexpected(connection_.missing_reply_text("xcb_shm_get_image"));
  if (reply->size != size_) {
    return std::unexpected("xcb_shm_get_image: " + std::to_string(reply->size) + " bytes where " +
                           std::to_string(size_) + " were expected");
  }
  return segment_frame();
}

video::BgraFrame X11ShmGrabber::segment_frame() const {
  video::BgraFrame frame;
  frame.width = display_.width;
  frame.height = display_.height;
  frame.stride = stride_;
  frame.pixels = std::span<const std::uint8_t>(memory_, size_);
  frame.captured_at = std::chrono::steady_clock::now();
  return frame;
}

std::expected<video::BgraFrame, std::string> X11ShmGrabber::grab_rows(std::span<const video::RowSpan> rows) {
  // A new layout, or rows the display does not have: the whole display.
  if (position_ && layout_changed()) {
    KAVLUD_TRY(follow_display());
    return grab();
  }
  for (const video::RowSpan& r : rows) {
    if (r.first >= r.end || r.end > display_.height) return grab();
  }
  // Every part asked for at once, then every answer read; each lands at its
  // own rows of the segment.
  xcb_connection_t* c = connection_.get();
  constexpr std::size_t kMostParts = 32;
  if (rows.size() > kMostParts) return grab();
  std::array<xcb_shm_get_image_cookie_t, kMostParts> cookies{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto y = static_cast<std::int16_t>(std::int32_t{display_.y} + static_cast<std::int32_t>(rows[i].first));
    cookies[i] = xcb_shm_get_image(c, root_, display_.x, y,
                                   display_.width, static_cast<std::uint16_t>(rows[i].end - rows[i].first), ~0u,
                                   XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, rows[i].first * stride_);
  }
  bool whole = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookies[i], &raw_error));
    XcbReply<xcb_generic_error_t> error(raw_error);
    whole = whole || error || !reply || reply->size != std::size_t{stride_} * (rows[i].end - rows[i].first);
  }
  if (whole) return grab();
  return segment_frame();
}

}  // namespace kavlud::x11_capture
