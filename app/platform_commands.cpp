#include "app/platform_commands.hpp"

#include "account/device_config.hpp"
#include "account/registration.hpp"
#include "app/command_args.hpp"
#include "app/log_area.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "presence/presence_markers.hpp"
#include "remote_view/commands.hpp"
#include "shell/main_thread.hpp"
#include "update/linux_installer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kavlud::app {
// ---- Sessions and the update gate ----

boost::asio::awaitable<bool> RegistrySessions::host_sessions_registered() {
  auto hosts = co_await state_->sessions.host.lock();
  co_return !hosts->empty();
}

boost::asio::awaitable<bool> RegistrySessions::viewer_sessions_registered() {
  auto viewers = co_await state_->sessions.viewer.lock();
  co_return !viewers->sessions.empty();
}

std::uint64_t RegistrySessions::viewer_connects_in_progress() { return state_->sessions.pending_connects.load(); }
AsyncMutex& RegistrySessions::incoming_session_lock() { return state_->host_admission_lock; }
AsyncMutex& RegistrySessions::session_lifecycle_lock() { return state_->session_lifecycle_lock; }

AppUpdateGate::AppUpdateGate(std::shared_ptr<app_state::AppState> state, SessionActivity& sessions,
                             std::function<bool()> host_worker_alive, std::function<void()> request_exit)
    : state_(std::move(state)),
      sessions_(sessions),
      host_worker_alive_(std::move(host_worker_alive)),
      request_exit_(std::move(request_exit)) {}

boost::asio::awaitable<bool> AppUpdateGate::active_session_id_set() {
  auto id = co_await state_->sessions.active_session_id.lock();
  co_return id->has_value();
}

boost::asio::awaitable<bool> AppUpdateGate::host_sessions_registered() {
  co_return co_await sessions_.host_sessions_registered();
}

boost::asio::awaitable<bool> AppUpdateGate::viewer_sessions_registered() {
  co_return co_await sessions_.viewer_sessions_registered();
}

std::uint64_t AppUpdateGate::viewer_connects_in_progress() { return sessions_.viewer_connects_in_progress(); }

boost::asio::awaitable<std::optional<api::ApiClient>> AppUpdateGate::service_client() {
  auto config = co_await state_->config.lock();
  if (!account::is_registered(*config)) co_return std::nullopt;
  co_return account::build_api_client(*config, state_->api_limits);
}

bool AppUpdateGate::host_worker_alive() { return host_worker_alive_ && host_worker_alive_(); }
AsyncMutex& AppUpdateGate::incoming_session_lock() { return sessions_.incoming_session_lock(); }
AsyncMutex& AppUpdateGate::session_lifecycle_lock() { return sessions_.session_lifecycle_lock(); }

void AppUpdateGate::request_exit() {
  if (request_exit_) request_exit_();
}

// ---- The main thread ----

bool ShellMainThreadPoster::post(Job job) {
  shell::post_to_main_thread(std::move(job));
  return true;
}

bool ShellMainThreadPoster::on_main_thread() const { return shell::on_main_thread(); }

// ---- The services ----

std::unique_ptr<PlatformServices> make_platform_services(PlatformServiceDeps deps) {
  auto services = std::make_unique<PlatformServices>();
  services->runtime = &deps.runtime;
  services->installer =
      std::make_unique<update::LinuxPackageInstaller>(platform::system_program_runner(), platform::process_environment(),
                                                      update::default_installer_options());
  services->update.emplace(update::UpdateContext{deps.runtime, deps.events, *services->installer,
                                                 update::default_update_settings()});
  services->install_settings = update::default_install_settings();
  install_update_gate(*services, std::move(deps.state), std::move(deps.request_exit));
  services->clipboard = clipboard::default_clipboard_access();
  services->poster = std::make_shared<ShellMainThreadPoster>();
  services->toast = std::make_unique<remote_view::RemoteToast>(std::move(deps.remote_view_window));
  services->inhibitors = std::move(deps.inhibitors);
  return services;
}

void install_update_gate(PlatformServices& services, std::shared_ptr<app_state::AppState> state,
                         std::function<void()> request_exit, std::function<bool()> host_worker_alive) {
  if (!host_worker_alive) host_worker_alive = [] { return presence::presence_marker_alive(true); };
  services.gate.reset();
  services.sessions = std::make_unique<RegistrySessions>(state);
  services.gate = std::make_unique<AppUpdateGate>(std::move(state), *services.sessions, std::move(host_worker_alive),
                                                  std::move(request_exit));
}

// ---- Sleep inhibitor ----

bool unattended_access_configured(const config::AppConfig& config, app_state::ShellServices& services) {
  if (config.linux_unattended_password_hash &&
      !platform::trim_white_space(*config.linux_unattended_password_hash).empty()) {
    return true;
  }
  auto password = services.load_unattended_password();
  return password && password->has_value();
}

void start_unattended_sleep_inhibitor(power::SleepInhibitors& inhibitors, bool configured) {
  if (auto held = inhibitors.set_unattended(configured); !held) {
    log_line(kArea, "unattended sleep inhibitor unavailable at startup: " + held.error());
  }
}

// ---- Remote view (main thread) ----

CommandResult set_remote_toast_body(const DispatchContext& context, const DecodedArgs& args) {
  const PlatformServices* services = context.platform;
  if (services == nullptr || !services->poster || !services->toast) return unavailable("set_remote_toast");
  return remote_view::set_remote_toast(*services->poster, *services->toast, optional_text(args[0]),
                                       args[1].get<bool>());
}

CommandResult show_remote_chord_menu_body(const DispatchContext&, const DecodedArgs& args) {
  auto number = [](const nlohmann::json& value) -> std::optional<double> {
    if (value.is_null()) return std::nullopt;
    return value.get<double>();
  };
  return remote_view::show_remote_chord_menu(args[0].get<double>(), args[1].get<double>(), number(args[2]),
                                             number(args[3]));
}

CommandResult set_native_video_overlay_active_body(const DispatchContext&, const DecodedArgs& args) {
  return remote_view::set_native_video_overlay_active(args[0].get<bool>());
}

CommandResult set_remote_view_pan_active_body(const DispatchContext&, const DecodedArgs& args) {
  return remote_view::set_remote_view_pan_active(args[0].get<bool>(), args[1].get<std::string>());
}

CommandResult viewer_wheel_delta_inverted_body(const DispatchContext&, const DecodedArgs&) {
  return remote_view::viewer_wheel_delta_inverted();
}

CommandResult linux_relay_frame_presented_body(const DispatchContext&, const DecodedArgs& args) {
  std::optional<std::int64_t> frame_id;
  if (!args[1].is_null()) {
    const std::uint64_t id = args[1].get<std::uint64_t>();
    frame_id = static_cast<std::int64_t>(std::min<std::uint64_t>(id, std::numeric_limits<std::int64_t>::max()));
  }
  return remote_view::linux_relay_frame_presented(optional_text(args[0]), frame_id);
}

// ---- Update (runtime) ----

boost::asio::awaitable<CommandResult> check_app_update_body(DispatchContext context, DecodedArgs) {
  PlatformServices* services = context.platform;
  if (services == nullptr || !services->update) co_return unavailable("check_app_update");
  auto checked = co_await update::check_app_update(*services->update);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return nlohmann::json(std::move(*checked));
}

boost::asio::awaitable<CommandResult> install_app_update_body(DispatchContext context, DecodedArgs args) {
  PlatformServices* services = context.platform;
  if (services == nullptr || !services->update || !services->gate) co_return unavailable("install_app_update");
  if (!services->install_settings) co_return std::unexpected(services->install_settings.error());
  co_return co_await update::run_app_update_install(*services->update, *services->gate, *services->install_settings,
                                                    context.window, args[0].get<std::string>());
}

// ---- Clipboard (runtime) ----

boost::asio::awaitable<CommandResult> get_clipboard_text_body(DispatchContext context, DecodedArgs) {
  PlatformServices* services = context.platform;
  if (services == nullptr || services->runtime == nullptr) co_return unavailable("get_clipboard_text");
  co_return co_await clipboard::get_clipboard_text(*services->runtime, services->clipboard);
}

boost::asio::awaitable<CommandResult> copy_to_clipboard_body(DispatchContext context, DecodedArgs args) {
  PlatformServices* services = context.platform;
  if (services == nullptr || services->runtime == nullptr) co_return unavailable("copy_to_clipboard");
  co_return co_await clipboard::copy_to_clipboard(*services->runtime, services->clipboard,
                                                  args[0].get<std::string>());
}

boost::asio::awaitable<CommandResult> apply_remote_clipboard_body(DispatchContext context, DecodedArgs args) {
  PlatformServices* services = context.platform;
  if (services == nullptr || services->runtime == nullptr) co_return unavailable("apply_remote_clipboard");
  co_return co_await clipboard::apply_remote_clipboard(*services->runtime, services->clipboard,
                                                       args[0].get<std::string>());
}

}  // namespace kavlud::app
