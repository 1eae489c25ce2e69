#pragma once
// Thin owners of the xcb calls that X11 capture makes: a connection, replies,
// and the RandR monitor list. Every failure comes back as a text that names
// the call ("xcb_randr_get_monitors: BadWindow (error 3)").

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::x11_capture {

// Frees an xcb reply or error with free(), as xcb requires.
struct XcbFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// "<call>: <error name> (error <code>)" for an X protocol error.
[[nodiscard]] std::string xcb_error_text(std::string_view call, const xcb_generic_error_t& error);

// One connection to an X server. Not thread-safe beyond what xcb itself
// guarantees; owned by one component at a time.
class XcbConnection {
 public:
  // Connects to `display_name` (":1"), or to $DISPLAY when it is empty.
  // Fails with "xcb_connect: <reason>".
  [[nodiscard]] static std::expected<XcbConnection, std::string> connect(const std::string& display_name);

  XcbConnection(XcbConnection&& other) noexcept;
  XcbConnection& operator=(XcbConnection&& other) noexcept;
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;
  ~XcbConnection();

  [[nodiscard]] xcb_connection_t* get() const { return connection_; }
  // The screen the display name selects (its number and record).
  [[nodiscard]] int default_screen_number() const { return default_screen_; }
  [[nodiscard]] const xcb_screen_t* screen(int number) const;
  [[nodiscard]] int screen_count() const;

  // "<call>: connection lost (<reason>)" when the connection has broken,
  // otherwise "<call>: no reply".
  [[nodiscard]] std::string missing_reply_text(std::string_view call) const;

 private:
  XcbConnection(xcb_connection_t* connection, int default_screen)
      : connection_(connection), default_screen_(default_screen) {}

  xcb_connection_t* connection_ = nullptr;
  int default_screen_ = 0;
};

// One RandR monitor as GetMonitors reports it.
struct MonitorGeometry {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool primary = false;

  friend bool operator==(const MonitorGeometry&, const MonitorGeometry&) = default;
};

// The active monitors of `root` in reply order (RandR 1.5 GetMonitors).
// Fails when the server lacks RandR 1.5 or a request fails.
[[nodiscard]] std::expected<std::vector<MonitorGeometry>, std::string> randr_active_monitors(
    const XcbConnection& connection, xcb_window_t root);

}  // namespace kavlud::x11_capture
