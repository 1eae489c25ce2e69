#include "app/host_session_parts.hpp"

#include "acceptance/host_join.hpp"
#include "acceptance/host_resume.hpp"
#include "clipboard/clipboard_commands.hpp"
#include "common/user_files.hpp"
#include "cursor/x11_cursor.hpp"
#include "input/capture_area.hpp"
#include "displays/capture_displays.hpp"
#include "file_sessions/file_sessions.hpp"
#include "input/input_commands.hpp"
#include "parallel_transport/parallel_transport.hpp"
#include "pipewire_capture/wayland_capture.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "video/privacy_mask.hpp"
#include "wallpaper/wallpaper_thumbnail.hpp"

namespace kavlud::app {
namespace {

// The display chain the capture reads: the X server, the host's display
// list with its stored choice, and the capture's view of it.
struct HostDisplayParts {
  explicit HostDisplayParts(displays::DisplaySelection& selection)
      : displays(source, UserFiles::from_environment(), selection),
        capture_displays(displays, [](const displays::CaptureArea& area) {
          input::set_capture_area(static_cast<std::int32_t>(area.width), static_cast<std::int32_t>(area.height),
                                  area.origin_x, area.origin_y);
        }) {}
  displays::X11DisplaySource source;
  displays::HostDisplays displays;
  displays::HostCaptureDisplays capture_displays;
};

// What the sessions' control loops ask of the same chain: the list viewers
// choose from, the display capture follows and a viewer's pick (kept in
// host-display.json); the capture loop re-opens on the picked display.
class HostDisplayChoice final : public host_session::HostDisplayControl {
 public:
  explicit HostDisplayChoice(std::shared_ptr<const HostDisplayParts> parts) : parts_(std::move(parts)) {}
  std::vector<video::DisplayInfo> list_capture_displays() override { return parts_->displays.list_capture_displays(); }
  std::uint32_t selected_display_index() override { return parts_->displays.selected_display_index(); }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    return parts_->displays.select_capture_display(index);
  }

 private:
  std::shared_ptr<const HostDisplayParts> parts_;
};

// The desktop's wallpaper as the viewers' thumbnail, read afresh from the
// desktop's settings at each request (on the control loop's blocking
// thread), with this process's environment and the system's programs.
class DesktopBackground final : public host_session::HostBackground {
 public:
  std::optional<std::vector<std::uint8_t>> detect_wallpaper() override {
    const wallpaper::WallpaperSources sources{platform::process_environment(), platform::system_program_runner()};
    std::optional<std::string> jpeg = wallpaper::detect_wallpaper(sources);
    if (!jpeg || jpeg->empty()) return std::nullopt;
    return std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
  }
  std::vector<std::uint8_t> solid_color_thumbnail(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
    const std::string jpeg = wallpaper::solid_color_thumbnail(wallpaper::Rgb{red, green, blue});
    return {jpeg.begin(), jpeg.end()};
  }
};

}  // namespace

void install_host_session_parts(const std::shared_ptr<acceptance::AcceptanceEnvironment>& env, Runtime& runtime,
                                displays::DisplaySelection& selection, AppEvents& events) {
  auto parts = std::make_shared<HostDisplayParts>(selection);
  pipewire_capture::PipeWireCaptureService* wayland =
      ProcessInstance<pipewire_capture::PipeWireCaptureService>::current();
  if (wayland != nullptr && pipewire_capture::wayland_capture_source() &&
      pipewire_capture::wayland_capture_source()->use_for_this_session()) {
    parts->displays.set_wayland_display_list(pipewire_capture::wayland_display_list(*wayland));
  }

  host_capture::CaptureBackends backends;
  backends.displays = std::shared_ptr<video::CaptureDisplays>(parts, &parts->capture_displays);
  backends.stream_source = pipewire_capture::wayland_capture_source();
  AppEvents* windows = &events;
  backends.capture_stopped = [windows](const std::string& message) {
    (void)windows->emit_all("relay-capture-stopped", nlohmann::json{{"message", message}});
  };
  backends.held_for_mask = [] { return video::is_capture_held_for_mask(); };
  backends.awaiting_permission = [wayland] { return wayland != nullptr && wayland->awaiting_permission(); };
  // The windows hold their connect time-outs while the desktop's sharing
  // dialog waits for its user.
  if (wayland != nullptr) {
    wayland->set_permission_listener([windows](bool waiting) {
      (void)windows->emit_all("capture-permission-wait", nlohmann::json{{"waiting", waiting}});
    });
  }
  Runtime* rt = &runtime;
  backends.await_pipewire_shutdown = [rt, wayland]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    if (wayland == nullptr) co_return std::expected<void, std::string>{};
    co_return co_await pipewire_capture::await_pipewire_shutdown(*rt, *wayland);
  };
  backends.restore_selected_display = [parts] { parts->displays.restore_selected_display(); };
  displays::DisplaySelection* chosen = &selection;
  backends.set_selected_display = [chosen](std::uint32_t index) { chosen->set(index); };

  env->host.runtime = &runtime;
  env->host.capture = std::make_shared<host_capture::HostCapture>(runtime, std::move(backends));
  // Every session's display list and select requests, and its background
  // thumbnail request.
  env->host.displays = std::make_shared<HostDisplayChoice>(parts);
  env->host.background = std::make_shared<DesktopBackground>();
  env->host.input_for_session = [](std::shared_ptr<input::InputSession> session) {
    return input::make_host_input_sink(std::move(session), input::input_injector());
  };
  // Each hosted bridge shares the desktop clipboard (while its viewer has
  // control) and polls the pointer within the captured area.
  env->host.open_clipboard = clipboard::default_clipboard_access().open;
  env->host.cursor = cursor::make_host_cursor_source(cursor::x11_cursor_poller(), input::capture_area_store());
  env->host.emit_relay_closed = [windows](const std::optional<std::string>& session_id) {
    nlohmann::json payload = {{"session_id", session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr)}};
    (void)windows->emit_all("relay-closed", payload);
  };
  // The file lanes' chunks (relay, LAN and parallel paths alike) go to the
  // session's file side, attached when its bridge starts.
  env->host.file_chunk_handler = [](const std::string& session_id) -> transport::FileChunkHandler {
    return [session_id](const std::string& lane_session, std::vector<std::uint8_t> payload) {
      file_sessions::session_files().handle_host_file_chunk(session_id, lane_session, std::move(payload));
    };
  };
  acceptance::install_host_join(env);

  // What this device accepted is kept for its host workers and later runs.
  env->accepted = std::make_shared<acceptance::AcceptedSessions>(UserFiles::from_environment(), runtime);
  // A viewer that came back with a new key exchange gets the relay again.
  if (env->sessions) {
    std::weak_ptr<acceptance::AcceptanceEnvironment> weak = env;
    env->sessions->peer_replaced.restart_host_relay_after_reload = [weak, rt](const std::string& session_id) {
      std::shared_ptr<acceptance::AcceptanceEnvironment> held = weak.lock();
      if (!held) return;
      spawn(*rt, "session", acceptance::restart_host_relay_after_reload(std::move(held), session_id));
    };
  }
}

void install_host_parallel_start(acceptance::AcceptanceEnvironment& env,
                                 const std::shared_ptr<const parallel_transport::ParallelContext>& context) {
  // The context holds the environment through its services; a weak handle
  // keeps the two from holding each other.
  std::weak_ptr<const parallel_transport::ParallelContext> weak = context;
  env.host.begin_parallel_transport =
      [weak](std::string session_id) -> boost::asio::awaitable<std::expected<bool, std::string>> {
    std::shared_ptr<const parallel_transport::ParallelContext> held = weak.lock();
    if (!held) co_return false;
    co_return co_await parallel_transport::begin_parallel_transport(std::move(held), std::move(session_id));
  };
}

void start_host_resumption(const std::shared_ptr<acceptance::AcceptanceEnvironment>& env, Runtime& runtime,
                           const platform::Environment& environment, acceptance::ResumeHooks hooks) {
  std::optional<std::string> session_id = acceptance::host_session_to_resume(environment);
  if (!session_id || !env) return;
  spawn(runtime, "host-worker", acceptance::resume_host_session_at_start(env, std::move(*session_id), std::move(hooks)));
}

}  // namespace kavlud::app
