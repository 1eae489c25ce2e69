#pragma once
// What ending sessions and reporting on them reach besides the session
// registry: the windows, the capture, the sleep inhibitor, the file
// transfers and the remote view, each through a small hook so this area is
// tested without a display and the parts built elsewhere plug in where the
// program builds its environment. An empty hook does nothing (or, for the
// queries, answers nothing).

#include "common/app_events.hpp"
#include "sessions/viewer_connect.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::supervision {

using Step = std::function<boost::asio::awaitable<void>()>;

// The hooks into the other areas, each called where the end paths name it.
struct TeardownHooks {
  // ---- Sleep inhibitor ----
  std::function<void(const std::string& session_id)> release_session_sleep_inhibitor;
  std::function<void()> release_all_sleep_inhibitors;

  // ---- Windows and the remote view ----
  std::function<void()> show_main_window;
  // Withdraws and hides the remote-view window; its own failures are its to
  // report.
  Step hide_remote_view_after_session;
  std::function<void()> cancel_all_file_transfers;
  Step destroy_file_transfer_window;
  std::function<void(const std::string& session_id)> remove_viewer_presentation;
  // The session the remote view shows.
  std::function<std::optional<std::string>()> active_viewer_session_id;
  // UNIX milliseconds of the last frame painted in the native view; none
  // before the first paint.
  std::function<std::optional<std::uint64_t>()> last_native_paint_ms;
  std::function<void()> clear_remote_cursor_state;
  std::function<void()> clear_capture_area;

  // ---- Host capture (one capture for every host session) ----
  // Stops the running capture and joins its thread.
  Step stop_session_capture;
  // Stops the capture when no host session is left.
  Step release_host_capture;
  // Rebuilds the lanes the capture sends on from the host registry.
  Step collect_live_transports;
  // Empties that list.
  std::function<void()> empty_live_transports;
  // The capture frame-rate level (0..4 stand for 30..5 frames per second).
  std::function<std::uint32_t()> capture_frame_rate_level;
  // Back to start values: refresh request off, frame-rate level 0, capture
  // counter 0, selected display 0, the display gate without a pending
  // selection (the common teardown).
  std::function<void()> reset_capture_signals;
  // Keyframe request off, frame-rate level 0, recovery count 0 (the local
  // teardown).
  std::function<void()> reset_capture_pacing;

  // ---- Process ----
  // Asks the shell to end the program with `code`.
  std::function<void(int code)> exit_app;
};

struct SupervisionLimits {
  // Quitting gives up on the session ends after this long.
  std::chrono::milliseconds quit_limit{2000};
  // An end path that queued a hangup lets it leave before the connection
  // stops.
  std::chrono::milliseconds hangup_flush{120};
  // The remote-view window is withdrawn this long after the main window was
  // shown.
  std::chrono::milliseconds remote_view_withdraw_delay{150};
  // Between two passes of the report delivery loop.
  std::chrono::milliseconds report_period{10'000};
};

inline constexpr std::string_view kBuildId = "20261031T060056Z";

// The log area of the session end and the reports.
inline constexpr std::string_view kArea = "agent";

// What this process last saw of the shared diagnostics queue file and which
// records it settled (delivered or dropped); defined with the queue.
struct QueueFileSync;
[[nodiscard]] std::shared_ptr<QueueFileSync> make_queue_file_sync();

struct SupervisionEnvironment {
  // The state, the platform profile, the input release and the
  // remote-view-open flag.
  std::shared_ptr<sessions::SessionEnvironment> sessions;
  // Events to the main window.
  std::shared_ptr<AppEvents> events;
  TeardownHooks hooks;
  SupervisionLimits limits;
  // "debug-reports.json"; none when the system has no per-user folder.
  std::function<std::optional<std::filesystem::path>()> debug_reports_path;
  // The device and incoming-session refresh of the delivery loop.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> refresh_device_and_incoming;
  // One per process: the merge state of "debug-reports.json".
  std::shared_ptr<QueueFileSync> queue_sync = make_queue_file_sync();
  // The clock of the reports' time stamps.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// Emits `event` with `payload` to the main window; nothing without one.
void emit_main_json_event(const SupervisionEnvironment& env, std::string_view event, const nlohmann::json& payload);

// The capture's target frame rate from its level.
[[nodiscard]] std::uint32_t current_target_fps(const SupervisionEnvironment& env);

}  // namespace kavlud::supervision
