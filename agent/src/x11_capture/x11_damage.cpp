#include "x11_capture/x11_damage.hpp"

#include "kavlud/core/result.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/damage.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace kavlud::x11_capture {
std::expected<std::unique_ptr<X11DamageWatch>, std::string> X11DamageWatch::start(const std::string& display_name,
                                                                                   const X11Display& area,
                                                                                   std::function<void()> report) {
  XcbConnection connection = KAVLUD_TRY(XcbConnection::connect(display_name));
  const xcb_screen_t* screen = connection.screen(area.screen);
  if (screen == nullptr) return std::unexpected("xcb_connect: no screen " + std::to_string(area.screen));
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
  if (extension == nullptr || extension->present == 0) {
    return std::unexpected(std::string("xcb_damage_query_version: the X server has no DAMAGE extension"));
  }
  // The server takes no other damage request before the version is agreed.
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  if (error) return std::unexpected(xcb_error_text("xcb_damage_query_version", *error));
  if (!version) return std::unexpected(connection.missing_reply_text("xcb_damage_query_version"));

  // A bounding-box report names where the damage lies, so damage elsewhere on
  // the screen (another monitor) wakes nobody.
  const std::uint32_t damage = xcb_generate_id(c);
  error.reset(xcb_request_check(
      c, xcb_damage_create_checked(c, damage, screen->root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)));
  if (error) return std::unexpected(xcb_error_text("xcb_damage_create", *error));
  if (xcb_connection_has_error(c) != 0) return std::unexpected(connection.missing_reply_text("xcb_damage_create"));
  // A new damage object counts the whole window as damaged; the capture has
  // not grabbed yet, so that is no news: cleared, and its event dropped.
  error.reset(xcb_request_check(c, xcb_damage_subtract_checked(c, damage, XCB_NONE, XCB_NONE)));
  if (error) return std::unexpected(xcb_error_text("xcb_damage_subtract", *error));
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) std::free(event);

  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return std::unexpected("eventfd: " + std::error_code(errno, std::system_category()).message());
  std::unique_ptr<X11DamageWatch> watch(
      new X11DamageWatch(std::move(connection), damage, extension->first_event, wake_fd, area, std::move(report)));
  try {
    watch->thread_ = NamedThread("damage", [raw = watch.get()](StopReceiver) { raw->run(); });
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string("X11 damage thread: ") + failure.what());
  }
  return watch;
}

X11DamageWatch::X11DamageWatch(XcbConnection connection, std::uint32_t damage, std::uint8_t first_event, int wake_fd,
                               const X11Display& area, std::function<void()> report)
    : connection_(std::move(connection)),
      damage_(damage),
      first_event_(first_event),
      wake_fd_(wake_fd),
      area_(area),
      report_(std::move(report)) {}

X11DamageWatch::~X11DamageWatch() {
  stopping_.store(true, std::memory_order_release);
  if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  thread_.stop();
  if (xcb_connection_has_error(connection_.get()) == 0) {
    xcb_damage_destroy(connection_.get(), damage_);
    xcb_flush(connection_.get());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11DamageWatch::set_area(const X11Display& area) {
  std::lock_guard lock(area_mutex_);
  area_ = area;
  kept_.count = 0;
  kept_.unknown = true;
}

void X11DamageWatch::KeptRows::add(video::RowSpan span) {
  // Every kept span that overlaps or touches the new one joins it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (spans[i].first <= span.end && span.first <= spans[i].end) {
      span = {std::min(span.first, spans[i].first), std::max(span.end, spans[i].end)};
    } else {
      spans[kept++] = spans[i];
    }
  }
  count = kept;
  if (count == spans.size()) {
    unknown = true;
    count = 0;
    return;
  }
  spans[count++] = span;
}

bool X11DamageWatch::take_rows(std::vector<video::RowSpan>& rows) {
  rows.clear();
  std::lock_guard lock(area_mutex_);
  const bool known = !std::exchange(kept_.unknown, false) && !stopping_.load(std::memory_order_acquire) &&
                     !ended_.load(std::memory_order_acquire);
  if (known) rows.assign(kept_.spans.begin(), kept_.spans.begin() + static_cast<std::ptrdiff_t>(kept_.count));
  kept_.count = 0;
  return known;
}

std::optional<video::RowSpan> X11DamageWatch::rows_in_area(std::int32_t x, std::int32_t y, std::uint32_t w,
                                                           std::uint32_t h) {
  std::lock_guard lock(area_mutex_);
  const std::int64_t ax = area_.x;
  const std::int64_t ay = area_.y;
  const bool touches = w != 0 && h != 0 && x < ax + area_.width && ax < x + std::int64_t{w} &&
                       y < ay + area_.height && ay < y + std::int64_t{h};
  if (!touches) return std::nullopt;
  const std::int64_t first = std::max<std::int64_t>(y, ay) - ay;
  const std::int64_t end = std::min<std::int64_t>(y + std::int64_t{h}, ay + area_.height) - ay;
  return video::RowSpan{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)};
}

void X11DamageWatch::run() {
  xcb_connection_t* c = connection_.get();
  const unsigned notify = first_event_ + unsigned{XCB_DAMAGE_NOTIFY};
  std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  // Once the watch ends, the capture's own ticks go on and no take names
  // rows any more.
  struct Ended {
    std::atomic<bool>& ended;
    ~Ended() { ended.store(true, std::memory_order_release); }
  } ended{ended_};
  KeptRows named;
  while (!stopping_.load(std::memory_order_acquire)) {
    // Every event already read, including those a round trip below queued.
    bool damaged = false;
    named.count = 0;
    named.unknown = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7fu) == notify) {
        const auto* report = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
        damaged = true;
        if (auto rows = rows_in_area(report->area.x, report->area.y, report->area.width, report->area.height)) {
          named.add(*rows);
        }
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c) != 0) return;
    if (damaged) {
      // Cleared and confirmed before the report: what is drawn from here on
      // reports again, and an image asked for after the report has the rest.
      // The rows are kept before the report, so the look it wakes takes them.
      XcbReply<xcb_generic_error_t> error(
          xcb_request_check(c, xcb_damage_subtract_checked(c, damage_, XCB_NONE, XCB_NONE)));
      if (error || xcb_connection_has_error(c) != 0) return;
      if (named.count == 0 && !named.unknown) continue;
      {
        std::lock_guard lock(area_mutex_);
        if (named.unknown) kept_.unknown = true;
        for (std::size_t i = 0; i < named.count && !kept_.unknown; ++i) kept_.add(named.spans[i]);
      }
      if (report_) report_();
      continue;
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) {
      eventfd_t ignored = 0;
      (void)::eventfd_read(wake_fd_, &ignored);
    }
  }
}

}  // namespace kavlud::x11_capture
