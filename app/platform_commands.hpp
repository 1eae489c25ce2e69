#pragma once
// The command bodies that reach the desktop itself rather than a session:
// the update check and installation, the clipboard commands of the main
// window, the remote view's toast and its commands that have nothing to do,
// and the unattended-access sleep inhibitor the set-up holds. The services
// they use are built once by the run function and reached through
// DispatchContext::platform.

#include "app/command_context.hpp"
#include "app_state/app_state.hpp"
#include "clipboard/clipboard_commands.hpp"
#include "common/async_mutex.hpp"
#include "config/config.hpp"
#include "power/sleep_inhibitor.hpp"
#include "remote_view/main_thread.hpp"
#include "remote_view/toast.hpp"
#include "update/install_command.hpp"
#include "update/update_check.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavlud {
class Runtime;
}  // namespace kavlud

namespace kavlud::app {

// What the update installation needs to know of the sessions: whether any is
// registered or starting, and the two locks that keep new ones out while it
// installs.
class SessionActivity {
 public:
  SessionActivity() = default;
  SessionActivity(const SessionActivity&) = delete;
  SessionActivity& operator=(const SessionActivity&) = delete;
  virtual ~SessionActivity() = default;

  [[nodiscard]] virtual boost::asio::awaitable<bool> host_sessions_registered() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> viewer_sessions_registered() = 0;
  [[nodiscard]] virtual std::uint64_t viewer_connects_in_progress() = 0;
  [[nodiscard]] virtual AsyncMutex& incoming_session_lock() = 0;
  [[nodiscard]] virtual AsyncMutex& session_lifecycle_lock() = 0;
};

// The sessions as the session registry of the application state holds
// them: host and viewer entries, active or not, and the viewer connects
// under way. The locks are the application state's: the one that admits,
// answers and joins host sessions, and the session lifecycle lock, which
// save_settings takes in the same order.
class RegistrySessions final : public SessionActivity {
 public:
  explicit RegistrySessions(std::shared_ptr<app_state::AppState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<bool> host_sessions_registered() override;
  boost::asio::awaitable<bool> viewer_sessions_registered() override;
  std::uint64_t viewer_connects_in_progress() override;
  AsyncMutex& incoming_session_lock() override;
  AsyncMutex& session_lifecycle_lock() override;

 private:
  std::shared_ptr<app_state::AppState> state_;
};

// The installation's gate over the application state (the active session,
// the configuration's service client) and the sessions.
class AppUpdateGate final : public update::UpdateSessionGate {
 public:
  AppUpdateGate(std::shared_ptr<app_state::AppState> state, SessionActivity& sessions,
                std::function<bool()> host_worker_alive, std::function<void()> request_exit);

  boost::asio::awaitable<bool> active_session_id_set() override;
  boost::asio::awaitable<bool> host_sessions_registered() override;
  boost::asio::awaitable<bool> viewer_sessions_registered() override;
  std::uint64_t viewer_connects_in_progress() override;
  boost::asio::awaitable<std::optional<api::ApiClient>> service_client() override;
  bool host_worker_alive() override;
  AsyncMutex& incoming_session_lock() override;
  AsyncMutex& session_lifecycle_lock() override;
  void request_exit() override;

 private:
  std::shared_ptr<app_state::AppState> state_;
  SessionActivity& sessions_;
  std::function<bool()> host_worker_alive_;
  std::function<void()> request_exit_;
};

// The GTK main thread as the remote view posts to it.
class ShellMainThreadPoster final : public remote_view::MainThreadPoster {
 public:
  bool post(Job job) override;
  [[nodiscard]] bool on_main_thread() const override;
};

// Everything the bodies of this file reach. Built by the run function once
// the shell exists; lives until the loop has ended (the toast is taken down
// on the main thread then).
struct PlatformServices {
  Runtime* runtime = nullptr;
  // Update.
  std::unique_ptr<update::PackageInstaller> installer;
  std::optional<update::UpdateContext> update;
  // The installation's settings, or why there are none (no private runtime
  // folder); the install command answers that text.
  std::expected<update::InstallSettings, std::string> install_settings =
      std::unexpected(std::string("The update installation is not set up"));
  std::unique_ptr<SessionActivity> sessions;
  std::unique_ptr<update::UpdateSessionGate> gate;
  // Clipboard.
  clipboard::ClipboardAccess clipboard;
  // Remote view.
  std::shared_ptr<remote_view::MainThreadPoster> poster;
  std::unique_ptr<remote_view::RemoteToast> toast;
  // The unattended-access inhibitor, held from the set-up on.
  std::shared_ptr<power::SleepInhibitors> inhibitors;
};

// What the run function hands over to build the services. The runtime,
// the events and the shell outlive them.
struct PlatformServiceDeps {
  Runtime& runtime;
  AppEvents& events;
  // The remote-view window's GTK window, or null when there is none.
  std::function<GtkWindow*()> remote_view_window;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<power::SleepInhibitors> inhibitors;
  // The gate's exit: sets the quitting flag and asks the loop to end.
  std::function<void()> request_exit;
};

// The program's services: the Linux installer, the build's update settings,
// the clipboard on $DISPLAY, the toast on the main thread, and the update
// gate over the session registry. Main thread.
[[nodiscard]] std::unique_ptr<PlatformServices> make_platform_services(PlatformServiceDeps deps);

// The program's update gate into `services`: the sessions of `state`'s
// registry (RegistrySessions) and the host worker's presence marker, unless
// `host_worker_alive` replaces it.
void install_update_gate(PlatformServices& services, std::shared_ptr<app_state::AppState> state,
                         std::function<void()> request_exit, std::function<bool()> host_worker_alive = {});

// Unattended access counts as configured with a password hash that is not
// blank, or a password in the credential store (an unusable store is no).
[[nodiscard]] bool unattended_access_configured(const config::AppConfig& config,
                                                app_state::ShellServices& services);

// The set-up's step: holds the unattended inhibition exactly when unattended
// access is configured; a failure is one log line and nothing else.
void start_unattended_sleep_inhibitor(power::SleepInhibitors& inhibitors, bool configured);

// ---- Bodies (registered in dispatch.cpp) ----

// Sync, on the GTK main thread.
CommandResult set_remote_toast_body(const DispatchContext& context, const DecodedArgs& args);
CommandResult show_remote_chord_menu_body(const DispatchContext& context, const DecodedArgs& args);
CommandResult set_native_video_overlay_active_body(const DispatchContext& context, const DecodedArgs& args);
CommandResult set_remote_view_pan_active_body(const DispatchContext& context, const DecodedArgs& args);
CommandResult viewer_wheel_delta_inverted_body(const DispatchContext& context, const DecodedArgs& args);
CommandResult linux_relay_frame_presented_body(const DispatchContext& context, const DecodedArgs& args);

// Async, on the runtime.
boost::asio::awaitable<CommandResult> check_app_update_body(DispatchContext context, DecodedArgs args);
boost::asio::awaitable<CommandResult> install_app_update_body(DispatchContext context, DecodedArgs args);
boost::asio::awaitable<CommandResult> get_clipboard_text_body(DispatchContext context, DecodedArgs args);
boost::asio::awaitable<CommandResult> copy_to_clipboard_body(DispatchContext context, DecodedArgs args);
boost::asio::awaitable<CommandResult> apply_remote_clipboard_body(DispatchContext context, DecodedArgs args);

}  // namespace kavlud::app
