#include "cursor/x11_cursor.hpp"

#include "cursor/cursor_update.hpp"
#include "platform/display_server.hpp"
#include "platform/text.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace kavlud::cursor {

namespace {

template <typename T>
struct FreeReply {
  void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

}  // namespace

struct X11CursorPoller::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  bool xfixes = false;

  ~Connection() {
    if (connection != nullptr) xcb_disconnect(connection);
  }

  static std::unique_ptr<Connection> open(const std::string& display_name) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
    auto opened = std::make_unique<Connection>();
    opened->connection = c;
    if (xcb_connection_has_error(c) != 0) return nullptr;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return nullptr;
    opened->root = screens.data->root;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (extension != nullptr && extension->present != 0) {
      // XFIXES answers cursor requests only after the version is agreed.
      Reply<xcb_xfixes_query_version_reply_t> version(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      opened->xfixes = version && version->major_version >= 2;
    }
    return opened;
  }

  // The CSS name of the cursor shown now; "default" when it cannot be told.
  std::string_view shape() const {
    if (!xfixes) return "default";
    Reply<xcb_xfixes_get_cursor_image_and_name_reply_t> reply(xcb_xfixes_get_cursor_image_and_name_reply(
        connection, xcb_xfixes_get_cursor_image_and_name(connection), nullptr));
    if (!reply) return "default";
    const char* name = xcb_xfixes_get_cursor_image_and_name_name(reply.get());
    const int length = xcb_xfixes_get_cursor_image_and_name_name_length(reply.get());
    if (name == nullptr || length <= 0) return "default";
    const std::string_view text(name, static_cast<std::size_t>(length));
    if (!platform::is_valid_utf8(text)) return "default";
    return css_cursor_name(text);
  }
};

X11CursorPoller::X11CursorPoller(std::string display_name, std::function<bool()> is_wayland)
    : display_name_(std::move(display_name)), is_wayland_(std::move(is_wayland)) {}

X11CursorPoller::~X11CursorPoller() = default;

std::optional<host_session::CursorUpdate> X11CursorPoller::poll(const input::CaptureArea& area) {
  if (is_wayland_ && is_wayland_()) return host_session::CursorUpdate{0, 0, "none", false};
  std::lock_guard lock(mutex_);
  if (connection_ && xcb_connection_has_error(connection_->connection) != 0) connection_.reset();
  if (!connection_) connection_ = Connection::open(display_name_);
  if (!connection_) return std::nullopt;
  xcb_connection_t* c = connection_->connection;
  Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root), nullptr));
  if (!pointer) return std::nullopt;
  if (!area.is_set()) return std::nullopt;
  const double dx = static_cast<double>(pointer->root_x) - static_cast<double>(area.origin_x);
  const double dy = static_cast<double>(pointer->root_y) - static_cast<double>(area.origin_y);
  const double width = static_cast<double>(area.width);
  const double height = static_cast<double>(area.height);
  host_session::CursorUpdate update;
  update.kind = std::string(connection_->shape());
  update.x = std::clamp(dx / width, 0.0, 1.0);
  update.y = std::clamp(dy / height, 0.0, 1.0);
  update.visible = pointer->same_screen != 0 && dx >= 0 && dx <= width && dy >= 0 && dy <= height;
  return update;
}

X11CursorPoller& x11_cursor_poller() {
  static X11CursorPoller poller({}, [] { return platform::is_wayland_session(); });
  return poller;
}

std::optional<host_session::CursorUpdate> poll_x11_cursor(const input::CaptureArea& area) { return x11_cursor_poller().poll(area); }

namespace {

class PollerCursorSource final : public host_session::HostCursorSource {
 public:
  PollerCursorSource(X11CursorPoller& poller, input::CaptureAreaStore& store) : poller_(poller), store_(store) {}

  host_session::CursorCaptureArea capture_area() override {
    const input::CaptureArea area = store_.get();
    if (!area.is_set()) return {};
    return {static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height), area.origin_x,
            area.origin_y};
  }

  std::optional<host_session::CursorUpdate> poll(const host_session::CursorCaptureArea& area) override {
    return poller_.poll({static_cast<std::int32_t>(area.width), static_cast<std::int32_t>(area.height), area.x,
                         area.y});
  }

 private:
  X11CursorPoller& poller_;
  input::CaptureAreaStore& store_;
};

}  // namespace

std::shared_ptr<host_session::HostCursorSource> make_host_cursor_source(X11CursorPoller& poller, input::CaptureAreaStore& store) {
  return std::make_shared<PollerCursorSource>(poller, store);
}

}  // namespace kavlud::cursor
