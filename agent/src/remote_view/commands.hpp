#pragma once
// The command bodies of the remote view, as plain functions of decoded
// arguments. The shell's dispatcher decodes the page's JSON (camelCase
// keys), checks the calling window's permission and calls these; the
// answer goes back unchanged. Bodies marked "main thread" are the
// synchronous commands that run in place on the GTK main thread; the others
// are tasks of the runtime.
//
// What they need of the session registry and the relay (subsystems built
// elsewhere) comes in through ViewerSessionDirectory.

#include "remote_view/native_view.hpp"
#include "remote_view/presentation.hpp"
#include "remote_view/remote_window.hpp"
#include "displays/display_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::remote_view {

// The parts of a session record the remote view reads.
struct SessionRecordInfo {
  std::string session_id;
  std::optional<std::string> target_device_id;
  std::optional<std::string> connection_mode;
  std::optional<std::string> relay_node_id;           // of the relay assignment
  std::optional<std::string> fallback_relay_node_id;  // of the fallback relay assignment
};

struct ViewerSessionEntry {
  SessionRecordInfo record;
  std::shared_ptr<displays::DisplayGate> gate;
  ViewHandle view;
};

class ViewerSessionDirectory {
 public:
  ViewerSessionDirectory() = default;
  ViewerSessionDirectory(const ViewerSessionDirectory&) = delete;
  ViewerSessionDirectory& operator=(const ViewerSessionDirectory&) = delete;
  virtual ~ViewerSessionDirectory() = default;

  // Each lookup takes its registry's lock on its own and releases it.
  virtual boost::asio::awaitable<std::optional<ViewerSessionEntry>> find_viewer_session(const std::string& id) = 0;
  virtual boost::asio::awaitable<std::optional<SessionRecordInfo>> find_host_session(const std::string& id) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> active_session_id() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> active_role() = 0;
  virtual boost::asio::awaitable<std::optional<SessionRecordInfo>> active_session_record() = 0;
  // The active-session slot takes the session (id, role "initiator", a copy
  // of its record) and the application-wide view handle its target.
  virtual boost::asio::awaitable<void> make_active_viewer_session(const ViewerSessionEntry& entry) = 0;
  // The session's metrics (SessionMetrics) with the given frame-rate target.
  virtual boost::asio::awaitable<nlohmann::json> metrics_snapshot(const std::optional<std::string>& id,
                                                                  std::uint32_t capture_fps_target) = 0;
  [[nodiscard]] virtual std::uint8_t capture_fps_level() = 0;
  // keyframe_requests_sent + 1 in the session's view state.
  virtual void count_keyframe_request(const std::optional<std::string>& id) = 0;
  // send_relay_frame on the session's relay handle (Part 0.4's errors).
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_relay_frame(
      const std::optional<std::string>& id, std::uint8_t type, std::vector<std::uint8_t> payload,
      std::string oversize_text) = 0;
  // Raises the parallel transport's "may commit" flag of the session.
  virtual boost::asio::awaitable<void> allow_parallel_commit(const std::string& id) = 0;
  virtual displays::DisplayGate& default_gate() = 0;
  virtual std::expected<void, std::string> save_viewer_display(const std::string& target_device_id,
                                                               std::uint32_t index) = 0;
};

struct RemoteViewContext {
  NativeView& native;
  ViewerPresentation& presentation;
  RemoteViewWindow& window;
  ViewerSessionDirectory& sessions;
};

using CommandResult = std::expected<nlohmann::json, std::string>;
using CommandTask = boost::asio::awaitable<CommandResult>;

// {30, 20, 15, 10, 5}[min(level, 4)].
[[nodiscard]] std::uint32_t capture_fps_target(std::uint8_t level);

// ---- Status (tasks) ----
CommandTask set_viewer_sas_visible(RemoteViewContext& c, std::string session_id, bool visible);
// The keys in their fixed order, hence ordered_json.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_remote_viewer_status(
    RemoteViewContext& c, std::optional<std::string> session_id);

// ---- Display selection and refresh (tasks) ----
boost::asio::awaitable<std::shared_ptr<displays::DisplayGate>> resolve_viewer_display_gate(
    RemoteViewContext& c, const std::optional<std::string>& session_id);
CommandTask relay_request_display_list(RemoteViewContext& c, std::optional<std::string> session_id);
CommandTask relay_send_display_select(RemoteViewContext& c, std::optional<std::string> session_id,
                                      std::uint32_t index);
CommandTask set_viewer_display_preference(RemoteViewContext& c, std::optional<std::string> session_id,
                                          std::optional<std::uint32_t> index);
CommandTask refresh_native_remote_view(RemoteViewContext& c, std::optional<std::string> session_id);

// ---- Remote-view window (tasks) ----
CommandTask open_remote_view_window(RemoteViewContext& c, RemoteViewOpenRequest request);
CommandTask close_remote_view_window(RemoteViewContext& c);
CommandTask set_active_viewer_session(RemoteViewContext& c, std::string session_id);

// ---- Main thread ----
CommandResult present_remote_view_window(RemoteViewContext& c);
CommandResult focus_native_remote_view(RemoteViewContext& c);
CommandResult emit_remote_view_event(RemoteViewContext& c, const std::string& event, const nlohmann::json& payload);
CommandResult show_remote_chord_menu(double x, double y, std::optional<double> right,
                                     std::optional<double> chrome_offset);
CommandResult set_remote_screen_mode(RemoteViewContext& c, bool enabled);
// `apply` hands the sanitised bounds to the native view
// (set_native_video_bounds of the GTK view).
CommandResult sync_remote_video_bounds(RemoteViewContext& c, const SyncVideoBoundsArgs& args,
                                       const std::function<void(const VideoBounds&)>& apply);
CommandResult minimize_main_window_for_remote_view(RemoteViewContext& c);
CommandResult get_native_video_layout(RemoteViewContext& c);
CommandResult is_native_remote_view_open(RemoteViewContext& c);
CommandResult set_native_video_overlay_active(bool active);
CommandResult set_remote_view_scale(RemoteViewContext& c, const std::string& mode, std::optional<double> zoom,
                                    std::optional<double> center_x, std::optional<double> center_y);
CommandResult set_remote_view_pan_active(bool active, const std::string& session_id);
CommandResult save_screenshot_png(RemoteViewContext& c, const std::vector<std::uint8_t>& data);
CommandResult capture_native_screenshot(RemoteViewContext& c);
// The JPEG's bytes as an array of integers.
CommandResult capture_native_thumbnail_jpeg(RemoteViewContext& c);
CommandResult viewer_wheel_delta_inverted();
CommandResult linux_relay_frame_presented(std::optional<std::string> session_id, std::optional<std::int64_t> frame_id);

}  // namespace kavlud::remote_view
