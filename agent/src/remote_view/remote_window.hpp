#pragma once
// The one remote-view window of the viewer: opened for a session (reused
// when it exists, created otherwise), shown only once its page has painted,
// withdrawn and hidden (never destroyed) when the last session goes, and its
// native video view re-attached as frames arrive. A small state machine of
// atomic flags, no lock:
//
//   absent -> opening (transition) -> prepared, hidden (presented, pending)
//          -> presented -> withdrawing (transition, withdrawing) -> withdrawn
//          -> opening again (a reuse) ...
//
// Async operations run on the runtime and carry every window operation to
// the GTK main thread, awaiting its answer; the *_on_main members run on the
// main thread itself (the synchronous commands, the window's events and the
// posted jobs). Diagnostics: "kavlud-remote-window: {}".

#include "common/app_events.hpp"
#include "remote_view/main_thread.hpp"
#include "remote_view/native_view.hpp"
#include "remote_view/window_ops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::remote_view {

inline constexpr std::string_view kLogArea = "remote-window";

struct RemoteViewTimings {
  std::chrono::milliseconds close_poll{50};
  int close_rounds = 40;
  std::chrono::milliseconds chrome_settle{80};  // CHROME_CLOSE_SETTLE_MS
  std::chrono::milliseconds present_later{1200};
  std::chrono::milliseconds announce_step{40};
  int announce_rounds = 5;
  std::chrono::milliseconds cover_pause{34};
  std::chrono::milliseconds blank_step{25};
  int blank_rounds = 100;
  std::chrono::milliseconds hide_retry{50};
  int hide_attempts = 20;
  std::chrono::milliseconds attach_limit{5000};
  std::chrono::milliseconds second_withdraw{150};
};

// The arguments of open_remote_view_window; absent texts are empty.
struct RemoteViewOpenRequest {
  std::optional<std::string> title{};
  std::optional<std::string> mode{};
  std::optional<std::string> peer_label{};
  std::optional<std::string> session_id{};
  std::optional<std::string> target_device_id{};
};

// "remote.html?mode=...&peer=...&session=...&target=..." with every value
// percent-encoded (percent_encode_query_value); empty values other than the
// mode are left out.
[[nodiscard]] std::string remote_view_page_url(std::string_view mode, std::string_view peer,
                                               std::string_view session, std::string_view target);

// The page's video bounds as the page sends them, and sanitised.
struct SyncVideoBoundsArgs {
  std::optional<double> toolbar_height{};
  std::optional<double> panel_x{};
  std::optional<double> panel_y{};
  std::optional<double> panel_width{};
  std::optional<double> panel_height{};
  std::optional<bool> chrome_hidden{};
};
struct VideoBounds {
  double toolbar_height = 0;
  double panel_x = 0;
  double panel_y = 0;
  double panel_width = 0;
  double panel_height = 0;
  bool chrome_hidden = false;
  friend bool operator==(const VideoBounds&, const VideoBounds&) = default;
};
[[nodiscard]] VideoBounds sanitize_video_bounds(const SyncVideoBoundsArgs& args);
// The native view's top inset for the bounds: 0 with the chrome hidden,
// else max(toolbar height, panel y) raised to 39 and rounded.
[[nodiscard]] std::int32_t native_video_inset(const VideoBounds& bounds);

class RemoteViewWindow {
 public:
  // Attaches the native view to the remote-view window; main thread only.
  using AttachOnMain = std::function<std::expected<void, std::string>()>;
  // The translated default title ("Remote desktop").
  using Translate = std::function<std::string(std::string_view)>;

  RemoteViewWindow(AppEvents& events, NativeView& native, WindowOps& ops, std::shared_ptr<MainThreadPoster> poster,
                   boost::asio::any_io_executor executor, AttachOnMain attach, Translate translate,
                   RemoteViewTimings timings = {});

  // ---- Async (runtime) ----
  boost::asio::awaitable<std::expected<void, std::string>> open_remote_view_window(RemoteViewOpenRequest request);
  boost::asio::awaitable<std::expected<void, std::string>> withdraw_remote_view_window();
  // The teardown's withdraw, and its second run 150 ms later in the
  // background (its result ignored).
  boost::asio::awaitable<std::expected<void, std::string>> withdraw_after_session_end();
  boost::asio::awaitable<std::expected<void, std::string>> hide_remote_view_with_ack();
  boost::asio::awaitable<void> blank_native_remote_view();
  // attach_native_remote_view from a task: on the main thread, with a 5 s
  // limit ("GTK video setup: {}").
  boost::asio::awaitable<std::expected<void, std::string>> attach_native_remote_view();
  // reattach_native_remote_view_on_main from a task.
  boost::asio::awaitable<std::expected<void, std::string>> reattach_native_remote_view();

  // ---- Any thread ----
  // Posts the presentation to the main thread (present_remote_view_window).
  void present_remote_view_window_impl();
  // The presentation code's re-attach hook: one job queued at most.
  void schedule_native_view_reattach();
  // set_active_viewer_session marks the window presented.
  void mark_presented() { presented_.store(true); }

  // ---- Main thread ----
  void resume_remote_view_presentation_on_main();
  std::expected<void, std::string> reattach_native_remote_view_on_main();
  void emit_remote_video_resync_on_main();
  std::expected<void, std::string> emit_through_remote_view_on_main(std::string_view event,
                                                                    const nlohmann::json& payload);
  void emit_remote_view_closed();
  void emit_remote_view_closing();
  // The handler of a window created with `generation`; answers the veto.
  bool on_remote_view_window_event(std::uint64_t generation, WindowEvent event);
  std::expected<void, std::string> focus_native_remote_view_on_main();
  std::expected<bool, std::string> minimize_main_window_for_remote_view_on_main();
  std::expected<void, std::string> set_remote_screen_mode_on_main(bool enabled);
  // Applies the sanitised bounds when the window exists.
  void sync_remote_video_bounds_on_main(const SyncVideoBoundsArgs& args,
                                        const std::function<void(const VideoBounds&)>& apply);

  // ---- Flags, for the commands and tests ----
  [[nodiscard]] bool presented() const { return presented_.load(); }
  [[nodiscard]] bool transition() const { return transition_.load(); }
  [[nodiscard]] bool present_pending() const { return present_pending_.load(); }
  [[nodiscard]] bool reattach_scheduled() const { return reattach_scheduled_.load(); }
  [[nodiscard]] bool withdrawing() const { return withdrawing_.load(); }
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] WindowOps& ops() { return ops_; }

 private:
  struct Texts {
    std::string title;
    std::string mode;
    std::string peer_label;
    std::string session_id;
    std::string target_device_id;
  };
  [[nodiscard]] Texts with_defaults(const RemoteViewOpenRequest& request) const;

  template <class F>
  auto on_main(F fn);
  boost::asio::awaitable<bool> window_exists();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  boost::asio::awaitable<std::expected<void, std::string>> reuse_remote_view_window(Texts texts);
  void open_remote_view_tab_on_main(const Texts& texts);
  boost::asio::awaitable<void> present_remote_view_later();
  boost::asio::awaitable<void> announce_remote_view_tab(Texts texts);
  void blank_once();

  AppEvents& events_;
  NativeView& native_;
  WindowOps& ops_;
  std::shared_ptr<MainThreadPoster> poster_;
  boost::asio::any_io_executor executor_;
  AttachOnMain attach_;
  Translate translate_;
  RemoteViewTimings timings_;

  std::atomic<bool> presented_{false};
  std::atomic<bool> transition_{false};
  std::atomic<bool> present_pending_{false};
  std::atomic<bool> reattach_scheduled_{false};
  std::atomic<bool> withdrawing_{false};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kavlud::remote_view
