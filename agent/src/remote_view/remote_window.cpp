#include "remote_view/remote_window.hpp"

#include "common/log.hpp"
#include "common/percent_encode.hpp"
#include "common/runtime.hpp"
#include "kavlud/core/text/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace kavlud::remote_view {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRemoteView = kRemoteViewWindow;

std::string failure_text(MainThreadFailure failure) {
  switch (failure) {
    case MainThreadFailure::not_posted:
      return "The application's main thread does not take work";
    case MainThreadFailure::dropped:
      return "The application's main thread dropped the work";
    case MainThreadFailure::timed_out:
      return "timed out";
  }
  return "unknown failure";
}

// Clears a flag however the coroutine that set it ends, also when it is
// destroyed part-way.
struct FlagRelease {
  std::atomic<bool>& flag;
  ~FlagRelease() { flag.store(false); }
};

}  // namespace

std::string remote_view_page_url(std::string_view mode, std::string_view peer, std::string_view session,
                                 std::string_view target) {
  std::string url = "remote.html?mode=" + percent_encode_query_value(mode);
  if (!peer.empty()) url += "&peer=" + percent_encode_query_value(peer);
  if (!session.empty()) url += "&session=" + percent_encode_query_value(session);
  if (!target.empty()) url += "&target=" + percent_encode_query_value(target);
  return url;
}

VideoBounds sanitize_video_bounds(const SyncVideoBoundsArgs& args) {
  auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  VideoBounds b;
  b.chrome_hidden = args.chrome_hidden.value_or(false);
  b.toolbar_height = b.chrome_hidden ? 0.0 : (finite(args.toolbar_height) && *args.toolbar_height > 0 ? *args.toolbar_height : 39.0);
  b.panel_x = finite(args.panel_x) && *args.panel_x > 0 ? *args.panel_x : 0.0;
  b.panel_y = b.chrome_hidden ? 0.0 : (finite(args.panel_y) ? *args.panel_y : b.toolbar_height);
  if (b.panel_y < 0) b.panel_y = 0;
  b.panel_width = finite(args.panel_width) && *args.panel_width > 0 ? *args.panel_width : 0.0;
  b.panel_height = finite(args.panel_height) && *args.panel_height > 0 ? *args.panel_height : 0.0;
  return b;
}

std::int32_t native_video_inset(const VideoBounds& bounds) {
  if (bounds.chrome_hidden) return 0;
  const double inset = std::round(std::max(std::max(bounds.toolbar_height, bounds.panel_y), 39.0));
  if (std::isnan(inset)) return 0;
  return static_cast<std::int32_t>(std::clamp(inset, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

RemoteViewWindow::RemoteViewWindow(AppEvents& events, NativeView& native, WindowOps& ops,
                                   std::shared_ptr<MainThreadPoster> poster, asio::any_io_executor executor,
                                   AttachOnMain attach, Translate translate, RemoteViewTimings timings)
    : events_(events),
      native_(native),
      ops_(ops),
      poster_(std::move(poster)),
      executor_(std::move(executor)),
      attach_(std::move(attach)),
      translate_(std::move(translate)),
      timings_(timings) {}

template <class F>
auto RemoteViewWindow::on_main(F fn) {
  return run_on_main(*poster_, std::move(fn));
}

RemoteViewWindow::Texts RemoteViewWindow::with_defaults(const RemoteViewOpenRequest& r) const {
  Texts t;
  t.title = std::string(core::trim_ascii_white_space(r.title.value_or("")));
  if (t.title.empty()) t.title = translate_ ? translate_("Remote desktop") : "Remote desktop";
  t.mode = r.mode.value_or("relay");
  t.peer_label = r.peer_label.value_or("");
  t.session_id = r.session_id.value_or("");
  t.target_device_id = r.target_device_id.value_or("");
  return t;
}

asio::awaitable<bool> RemoteViewWindow::window_exists() {
  auto job = [this] { return ops_.exists(kRemoteView); };
  auto answer = co_await on_main(std::move(job));
  co_return answer.index() == 0 && std::get<0>(answer);
}

asio::awaitable<void> RemoteViewWindow::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void RemoteViewWindow::open_remote_view_tab_on_main(const Texts& t) {
  if (t.session_id.empty()) return;
  const nlohmann::json payload = {{"activate", true},
                                  {"mode", t.mode},
                                  {"peerLabel", t.peer_label},
                                  {"sessionId", t.session_id},
                                  {"targetDeviceId", t.target_device_id}};
  // The payload is JSON written by the JSON writer, so peer texts reach the
  // page as data, never as script.
  ops_.evaluate_script(kRemoteView, "window.KavludRemoteViewHost?.openTab?.(" + payload.dump() + ");");
}

void RemoteViewWindow::emit_remote_video_resync_on_main() {
  if (ops_.exists(kRemoteView)) (void)events_.emit_all("remote-video-resync", nullptr);
}

std::expected<void, std::string> RemoteViewWindow::emit_through_remote_view_on_main(std::string_view event,
                                                                                   const nlohmann::json& payload) {
  if (!ops_.exists(kRemoteView)) return {};
  return events_.emit_all(event, payload);
}

void RemoteViewWindow::emit_remote_view_closed() {
  if (!transition_.load()) (void)events_.emit_all("remote-view-closed", nullptr);
}

void RemoteViewWindow::emit_remote_view_closing() {
  if (!transition_.load()) (void)events_.emit_all("remote-view-closing", nullptr);
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::attach_native_remote_view() {
  auto job = [this] { return attach_(); };
  auto answer = co_await run_on_main(*poster_, std::move(job), timings_.attach_limit);
  if (answer.index() == 1) {
    const auto failure = std::get<1>(answer);
    if (failure == MainThreadFailure::not_posted) co_return std::unexpected(failure_text(failure));
    co_return std::unexpected("GTK video setup: " + failure_text(failure));
  }
  auto result = std::move(std::get<0>(answer));
  if (result) native_.wake_preparation();
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::open_remote_view_window(
    RemoteViewOpenRequest request) {
  Texts texts = with_defaults(request);
  if (co_await window_exists()) co_return co_await reuse_remote_view_window(std::move(texts));

  reattach_scheduled_.store(false);
  present_pending_.store(false);
  transition_.store(true);
  presented_.store(false);
  const std::uint64_t generation = generation_.fetch_add(1) + 1;

  // A window that may still be going away is cleared first.
  if (co_await window_exists()) {
    auto off = [this] { (void)ops_.set_fullscreen(kRemoteView, false); return true; };
    (void)co_await on_main(std::move(off));
  }
  co_await blank_native_remote_view();
  if (co_await window_exists()) {
    auto hidden = co_await hide_remote_view_with_ack();
    if (!hidden) log_line(kLogArea, hidden.error());
    auto close = [this] { ops_.request_close(kRemoteView); return true; };
    (void)co_await on_main(std::move(close));
  }
  co_await sleep(timings_.close_poll);
  for (int round = 0; round < timings_.close_rounds; ++round) {
    if (!co_await window_exists()) break;
    auto close = [this] { ops_.request_close(kRemoteView); return true; };
    (void)co_await on_main(std::move(close));
    co_await sleep(timings_.close_poll);
  }

  WebWindowOptions window_options;
  window_options.label = std::string(kRemoteView);
  window_options.url = remote_view_page_url(texts.mode, texts.peer_label, texts.session_id, texts.target_device_id);
  window_options.title = texts.title;
  auto create = [this, window_options, generation]() -> std::expected<void, std::string> {
    return ops_.create(window_options, [this, generation](WindowEvent event) {
      return on_remote_view_window_event(generation, event);
    });
  };
  auto created = co_await on_main(std::move(create));
  std::expected<void, std::string> creation =
      created.index() == 0 ? std::get<0>(created) : std::unexpected(failure_text(std::get<1>(created)));
  if (!creation) {
    if (co_await window_exists()) {
      auto reused = co_await reuse_remote_view_window(std::move(texts));
      if (!reused) transition_.store(false);
      co_return reused;
    }
    transition_.store(false);
    co_return creation;
  }

  auto titled = [this, title = texts.title] {
    if (ops_.exists(kRemoteView)) {
      (void)ops_.set_title(kRemoteView, title);
      if (auto minimized = ops_.is_minimized(kRemoteView); minimized && *minimized) (void)ops_.unminimize(kRemoteView);
    }
    return true;
  };
  (void)co_await on_main(std::move(titled));
  co_await sleep(timings_.chrome_settle);
  auto tab = [this, texts] {
    if (ops_.exists(kRemoteView)) open_remote_view_tab_on_main(texts);
    return true;
  };
  (void)co_await on_main(std::move(tab));

  presented_.store(true);
  present_pending_.store(false);
  auto attached = co_await attach_native_remote_view();
  if (!attached) {
    present_pending_.store(false);
    transition_.store(false);
    co_return attached;
  }
  auto resync = [this] { emit_remote_video_resync_on_main(); return true; };
  (void)co_await on_main(std::move(resync));
  transition_.store(false);
  present_pending_.store(true);

  spawn(executor_, kLogArea, present_remote_view_later());
  Texts announced = texts;
  spawn(executor_, kLogArea, announce_remote_view_tab(std::move(announced)));
  presented_.store(true);
  transition_.store(false);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::reuse_remote_view_window(Texts texts) {
  auto read_visible = [this] {
    auto visible = ops_.is_visible(kRemoteView);
    return visible && *visible;
  };
  auto answer = co_await on_main(std::move(read_visible));
  const bool visible = answer.index() == 0 && std::get<0>(answer);
  presented_.store(true);
  present_pending_.store(false);

  auto refresh = [this, visible, texts] {
    (void)ops_.set_title(kRemoteView, texts.title);
    if (auto minimized = ops_.is_minimized(kRemoteView); minimized && *minimized) (void)ops_.unminimize(kRemoteView);
    if (visible) (void)ops_.show(kRemoteView);
    open_remote_view_tab_on_main(texts);
    return true;
  };
  (void)co_await on_main(std::move(refresh));

  auto attached = co_await attach_native_remote_view();
  if (!attached) co_return attached;
  auto resync = [this] { emit_remote_video_resync_on_main(); return true; };
  (void)co_await on_main(std::move(resync));
  if (visible) {
    native_.wake_native_view();
  } else {
    present_pending_.store(true);
    spawn(executor_, kLogArea, present_remote_view_later());
  }
  spawn(executor_, kLogArea, announce_remote_view_tab(std::move(texts)));
  presented_.store(true);
  transition_.store(false);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> RemoteViewWindow::announce_remote_view_tab(Texts texts) {
  if (texts.session_id.empty()) co_return;
  for (int round = 0; round < timings_.announce_rounds; ++round) {
    co_await sleep(timings_.announce_step);
    auto tab = [this, texts] {
      if (ops_.exists(kRemoteView)) open_remote_view_tab_on_main(texts);
      return true;
    };
    (void)co_await on_main(std::move(tab));
  }
  auto ready = [this] {
    (void)emit_through_remote_view_on_main("remote-view-ready", nlohmann::json::object());
    emit_remote_video_resync_on_main();
    return true;
  };
  (void)co_await on_main(std::move(ready));
}

asio::awaitable<void> RemoteViewWindow::present_remote_view_later() {
  co_await sleep(timings_.present_later);
  present_remote_view_window_impl();
}

void RemoteViewWindow::present_remote_view_window_impl() {
  (void)poster_->post([this] { resume_remote_view_presentation_on_main(); });
}

void RemoteViewWindow::resume_remote_view_presentation_on_main() {
  if (!presented_.load() || transition_.load() || !present_pending_.exchange(false)) return;
  if (!ops_.exists(kRemoteView)) return;
  emit_remote_video_resync_on_main();
  ops_.evaluate_script(kRemoteView, "window.KavludRemoteViewHost?.resumePresentation?.();");
  if (auto minimized = ops_.is_minimized(kRemoteView); minimized && *minimized) (void)ops_.unminimize(kRemoteView);
  auto shown = ops_.show(kRemoteView);
  if (!shown) {
    present_pending_.store(true);
    log_line(kLogArea, shown.error());
    return;
  }
  native_.wake_native_view();
  emit_remote_video_resync_on_main();
  (void)events_.emit_all("remote-view-presented", nullptr);
}

void RemoteViewWindow::schedule_native_view_reattach() {
  if (!presented_.load() || native_.is_open() || reattach_scheduled_.exchange(true)) return;
  const bool posted = poster_->post([this] {
    reattach_scheduled_.store(false);
    (void)reattach_native_remote_view_on_main();
  });
  if (!posted) reattach_scheduled_.store(false);
}

std::expected<void, std::string> RemoteViewWindow::reattach_native_remote_view_on_main() {
  if (!presented_.load() || !ops_.exists(kRemoteView)) return {};
  if (!native_.is_open()) {
    auto attached = attach_();
    if (!attached) return attached;
    native_.wake_preparation();
  } else {
    native_.post_redraw();
  }
  emit_remote_video_resync_on_main();
  native_.wake_native_view();
  return {};
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::reattach_native_remote_view() {
  auto job = [this] { return reattach_native_remote_view_on_main(); };
  auto answer = co_await on_main(std::move(job));
  if (answer.index() == 1) co_return std::unexpected(failure_text(std::get<1>(answer)));
  co_return std::get<0>(answer);
}

void RemoteViewWindow::blank_once() {
  native_.reset_native_video_frame();
  native_.set_shown(false);
  native_.invalidate_native_frame();
}

asio::awaitable<void> RemoteViewWindow::blank_native_remote_view() {
  blank_once();
  for (int round = 0; round < timings_.blank_rounds; ++round) {
    // A frame presented meanwhile woke the view again: drop it once more.
    if (!(native_.is_open() && native_.is_shown())) co_return;
    blank_once();
    co_await sleep(timings_.blank_step);
  }
  blank_once();
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::hide_remote_view_with_ack() {
  for (int attempt = 0;; ++attempt) {
    if (attempt >= timings_.hide_attempts) co_return std::unexpected("Remote window is still visible after hide");
    auto hide = [this]() -> std::expected<bool, std::string> {
      auto hidden = ops_.hide(kRemoteView);
      if (!hidden) return std::unexpected(hidden.error());
      return ops_.is_visible(kRemoteView);
    };
    auto answer = co_await on_main(std::move(hide));
    if (answer.index() == 1) {
      const auto failure = std::get<1>(answer);
      if (failure == MainThreadFailure::dropped) co_return std::unexpected("Remote window hide acknowledgement lost");
      co_return std::unexpected(failure_text(failure));
    }
    const auto& visible = std::get<0>(answer);
    if (!visible) co_return std::unexpected(visible.error());
    if (!*visible) co_return std::expected<void, std::string>{};
    co_await sleep(timings_.hide_retry);
  }
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::withdraw_remote_view_window() {
  if (withdrawing_.exchange(true)) co_return std::expected<void, std::string>{};
  const FlagRelease release{withdrawing_};
  reattach_scheduled_.store(false);
  present_pending_.store(false);
  transition_.store(true);
  presented_.store(false);

  auto cover = [this] {
    if (!ops_.exists(kRemoteView)) return false;
    (void)ops_.set_fullscreen(kRemoteView, false);
    ops_.evaluate_script(kRemoteView, "window.KavludRemoteViewHost?.beginWithdraw?.();");
    return true;
  };
  auto covered = co_await on_main(std::move(cover));
  // Let the page paint its cover before the native picture goes.
  if (covered.index() == 0 && std::get<0>(covered)) co_await sleep(timings_.cover_pause);
  co_await blank_native_remote_view();
  if (!co_await window_exists()) {
    transition_.store(false);
    co_return std::expected<void, std::string>{};
  }
  auto hidden = co_await hide_remote_view_with_ack();
  transition_.store(false);
  if (!hidden) log_line(kLogArea, hidden.error());
  co_return hidden;
}

asio::awaitable<std::expected<void, std::string>> RemoteViewWindow::withdraw_after_session_end() {
  auto result = co_await withdraw_remote_view_window();
  auto again = [](RemoteViewWindow* self) -> asio::awaitable<void> {
    co_await self->sleep(self->timings_.second_withdraw);
    (void)co_await self->withdraw_remote_view_window();
  };
  spawn(executor_, kLogArea, again(this));
  co_return result;
}

bool RemoteViewWindow::on_remote_view_window_event(std::uint64_t generation, WindowEvent event) {
  // A window of an earlier creation is on its way out: leave it alone.
  if (generation != generation_.load()) return false;
  switch (event) {
    case WindowEvent::resized:
    case WindowEvent::moved:
      if (auto maximized = ops_.is_maximized(kRemoteView)) {
        (void)events_.emit_to(kRemoteView, "remote-view-maximize-changed", {{"maximized", *maximized}});
      }
      emit_remote_video_resync_on_main();
      return false;
    case WindowEvent::close_requested:
      if (transition_.load()) return true;
      if (presented_.load()) {
        if (auto visible = ops_.is_visible(kRemoteView); visible && *visible) emit_remote_view_closing();
      } else if (!native_.is_open()) {
        if (auto hidden = ops_.hide(kRemoteView); !hidden) log_line(kLogArea, hidden.error());
      }
      return true;
  }
  return false;
}

std::expected<void, std::string> RemoteViewWindow::focus_native_remote_view_on_main() {
  if (!presented_.load() || transition_.load() || present_pending_.load() || !ops_.exists(kRemoteView)) return {};
  if (auto shown = ops_.show(kRemoteView); !shown) return shown;
  if (auto focused = ops_.focus(kRemoteView); !focused) return focused;
  native_.wake_native_view();
  return {};
}

std::expected<bool, std::string> RemoteViewWindow::minimize_main_window_for_remote_view_on_main() {
  if (!presented_.load() || transition_.load() || present_pending_.load() || !ops_.exists(kRemoteView)) return false;
  auto visible = ops_.is_visible(kRemoteView);
  if (!visible) return std::unexpected(visible.error());
  auto minimized = ops_.is_minimized(kRemoteView);
  if (!minimized) return std::unexpected(minimized.error());
  if (!*visible || *minimized) return false;
  if (!ops_.exists(kMainWindow)) return false;
  auto main_minimized = ops_.is_minimized(kMainWindow);
  if (!main_minimized) return std::unexpected(main_minimized.error());
  if (*main_minimized) return true;
  if (auto done = ops_.minimize(kMainWindow); !done) return std::unexpected(done.error());
  return true;
}

std::expected<void, std::string> RemoteViewWindow::set_remote_screen_mode_on_main(bool enabled) {
  if (!ops_.exists(kRemoteView)) return std::unexpected("remote-view window is not open");
  return ops_.set_fullscreen(kRemoteView, enabled);
}

void RemoteViewWindow::sync_remote_video_bounds_on_main(const SyncVideoBoundsArgs& args,
                                                        const std::function<void(const VideoBounds&)>& apply) {
  const VideoBounds bounds = sanitize_video_bounds(args);
  if (ops_.exists(kRemoteView) && apply) apply(bounds);
}

}  // namespace kavlud::remote_view
