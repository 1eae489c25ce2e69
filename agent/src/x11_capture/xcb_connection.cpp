#include "x11_capture/xcb_connection.hpp"

#include <xcb/randr.h>

#include <array>
#include <utility>

namespace kavlud::x11_capture {
namespace {

std::string_view connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return "unknown error";
  }
}

}  // namespace

std::string xcb_error_text(std::string_view call, const xcb_generic_error_t& error) {
  // The core protocol's error names; extension errors carry their code only.
  static constexpr std::array<std::string_view, 18> names = {
      "",         "BadRequest", "BadValue",  "BadWindow", "BadPixmap",   "BadAtom",
      "BadCursor", "BadFont",   "BadMatch",  "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor", "BadGC",      "BadIDChoice", "BadName",  "BadLength",  "BadImplementation"};
  std::string text(call);
  text += ": ";
  if (error.error_code > 0 && error.error_code < names.size()) {
    text += names[error.error_code];
  } else {
    text += "X error";
  }
  text += " (error " + std::to_string(error.error_code) + ")";
  return text;
}

std::expected<XcbConnection, std::string> XcbConnection::connect(const std::string& display_name) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen);
  // xcb_connect never returns null; a failed connection still has to be freed.
  if (const int code = xcb_connection_has_error(connection); code != 0) {
    xcb_disconnect(connection);
    return std::unexpected("xcb_connect: " + std::string(connection_error_text(code)));
  }
  XcbConnection result(connection, screen);
  if (result.screen(screen) == nullptr) return std::unexpected(std::string("xcb_connect: no such screen"));
  return result;
}

XcbConnection::XcbConnection(XcbConnection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), default_screen_(other.default_screen_) {}

XcbConnection& XcbConnection::operator=(XcbConnection&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
    default_screen_ = other.default_screen_;
  }
  return *this;
}

XcbConnection::~XcbConnection() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

const xcb_screen_t* XcbConnection::screen(int number) const {
  if (number < 0) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == number) return it.data;
  }
  return nullptr;
}

int XcbConnection::screen_count() const { return xcb_setup_roots_length(xcb_get_setup(connection_)); }

std::string XcbConnection::missing_reply_text(std::string_view call) const {
  std::string text(call);
  if (const int code = xcb_connection_has_error(connection_); code != 0) {
    text += ": connection lost (";
    text += connection_error_text(code);
    text += ")";
  } else {
    text += ": no reply";
  }
  return text;
}

std::expected<std::vector<MonitorGeometry>, std::string> randr_active_monitors(const XcbConnection& connection,
                                                                               xcb_window_t root) {
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
  if (extension == nullptr || extension->present == 0) {
    return std::unexpected(std::string("xcb_randr_query_version: the X server has no RandR extension"));
  }
  // The server answers RandR requests at the version the client announced.
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  if (error) return std::unexpected(xcb_error_text("xcb_randr_query_version", *error));
  if (!version) return std::unexpected(connection.missing_reply_text("xcb_randr_query_version"));
  if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return std::unexpected("xcb_randr_get_monitors: RandR " + std::to_string(version->major_version) + "." +
                           std::to_string(version->minor_version) + " has no monitor list");
  }

  XcbReply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), &raw_error));
  error.reset(raw_error);
  if (error) return std::unexpected(xcb_error_text("xcb_randr_get_monitors", *error));
  if (!monitors) return std::unexpected(connection.missing_reply_text("xcb_randr_get_monitors"));

  std::vector<MonitorGeometry> result;
  result.reserve(static_cast<std::size_t>(xcb_randr_get_monitors_monitors_length(monitors.get())));
  for (xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    result.push_back({it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
  }
  return result;
}

}  // namespace kavlud::x11_capture
