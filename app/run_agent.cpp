#include "app/run_agent.hpp"

#include "app/app_view.hpp"
#include "app/dispatch.hpp"
#include "app/main_window_position.hpp"
#include "app/platform_commands.hpp"
#include "app/platform_hooks.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/user_files.hpp"
#include "app_state/app_state.hpp"
#include "config/config.hpp"
#include "account/device_config.hpp"
#include "account/registration.hpp"
#include "sessions/viewer_connect.hpp"
#include "acceptance/acceptance.hpp"
#include "signaling/signaling_connection.hpp"
#include "platform/display_server.hpp"
#include "platform/text.hpp"
#include "shell/autostart.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "shell/bridge.hpp"
#include "shell/main_thread_async.hpp"

namespace kavlud::app {
namespace {

constexpr std::string_view kArea = "agent";

// The set-up's start-up view injection: tries and the wait between them.
struct BootInjection {
  int tries = 100;
  std::chrono::milliseconds wait{50};
};

// The parts of the shell the device operations reach that other areas
// build: until they land, each says so instead of pretending.
class PendingShellServices final : public app_state::ShellServices {
 public:
  explicit PendingShellServices(std::shared_ptr<power::SleepInhibitors> inhibitors)
      : inhibitors_(std::move(inhibitors)) {}
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override {
    return std::unexpected(std::string("The credential store is not built yet"));
  }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool enabled) override {
    return inhibitors_->set_unattended(enabled);
  }

 private:
  std::shared_ptr<power::SleepInhibitors> inhibitors_;
};

// Everything the shell's handlers share; lives as long as run_agent.
struct Agent {
  const platform::PlatformProfile* profile = nullptr;
  bool host_session = false;
  bool host_visible = false;
  bool hidden_host = false;
  bool background_copy = false;  // the start decision, for the exit rule
  config::AppConfig config;
  nlohmann::ordered_json startup_view;
  std::vector<nlohmann::json> diagnostics_queue;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<shell::Tray> tray;
  std::optional<shell::Autostart> autostart;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<ViewSlot> views = std::make_shared<ViewSlot>();
  std::unique_ptr<PlatformServices> platform;
  DispatchContext dispatch;
};

// Shows, de-iconifies and raises "main" unless the agent was started in the
// background, is a hidden host, or has no main window. The saved position is
// applied when the window was hidden. Any thread.
void show_main_window(Agent& agent) {
  if (started_in_background().load()) return;
  if (agent.host_session && !agent.host_visible) return;
  shell::post_to_main_thread([&agent] {
    shell::Shell& shell = *agent.shell;
    if (!shell.has_window("main")) return;
    const auto visible = shell.is_visible("main");
    if (!visible || !*visible) {
      if (auto loaded = config::load_config(); loaded && loaded->window_x && loaded->window_y) {
        restore_main_window_position(shell, loaded->window_x, loaded->window_y);
      }
    }
    if (!shell.present("main")) {
      (void)shell.show("main");
      (void)shell.unminimize("main");
      (void)shell.focus("main");
    }
  });
}

void quit_app(Agent& agent) {
  app_quitting().store(true);
  platform_hooks().remove_presence_marker();
  // Ending the sessions first belongs to the shutdown task of the session
  // teardown; until it exists the loop ends at once.
  agent.shell->request_exit(0);
}

// The script that hands the start-up view to the main page.
std::string boot_script(const nlohmann::ordered_json& view, std::string_view platform) {
  // Thrown until the main page itself is loaded, so the injection retries.
  return "if (location.protocol !== \"kavlud:\") throw new Error(\"not loaded\"); window.__KAVLUD_BOOT__ = " + shell::script_json(nlohmann::json(view)) +
         "; window.__KAVLUD_PLATFORM__ = " + shell::script_json(std::string(platform)) +
         "; window.dispatchEvent(new CustomEvent(\"kavlud-boot\"));";
}

// Evaluates `script` in the window `label`; true when it ran.
boost::asio::awaitable<bool> evaluate_in(shell::Shell& shell, std::string label, std::string script) {
  namespace asio = boost::asio;
  auto initiation = [&shell, &label, &script](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    shell::post_to_main_thread([&shell, label, script, h = std::move(handler), executor]() mutable {
      auto shared = std::make_shared<decltype(h)>(std::move(h));
      shell.evaluate_script(label, script, [shared, executor](std::optional<std::string> json) {
        const bool ok = json.has_value();
        asio::post(executor, [shared, ok]() mutable { std::move(*shared)(ok); });
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

// Evaluates the start-up view in "main" until it runs (at most `tries`
// times, `wait` apart), then shows the window when `show` says so.
boost::asio::awaitable<void> inject_boot_view(Agent& agent, std::string script, bool show, BootInjection limits) {
  for (int attempt = 1; attempt <= limits.tries; ++attempt) {
    const bool ran = co_await evaluate_in(*agent.shell, "main", script);
    if (ran) break;
    if (attempt == limits.tries) break;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limits.wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (show) show_main_window(agent);
}

// What the session commands reach: the shared state, the signaling
// environment (events to the windows, the name resolver), the platform
// profile, the update lock and the device refresh a connect runs first.
// Without an update lock folder no session can start, and the commands say
// so.
std::shared_ptr<sessions::SessionEnvironment> build_session_environment(Agent& agent) {
  auto update_lock = update::default_update_lock_settings();
  if (!update_lock) {
    log_line(kArea, "sessions unavailable: " + update_lock.error());
    return nullptr;
  }
  auto signaling_env = std::make_shared<signaling::SignalingEnvironment>();
  // The shell outlives every task; the handle does not own it.
  signaling_env->hooks.events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), agent.shell.get());
  signaling_env->resolve = signaling::system_host_resolver(*agent.runtime);
  auto env = std::make_shared<sessions::SessionEnvironment>();
  env->state = agent.state;
  env->signaling = std::move(signaling_env);
  env->profile = *agent.profile;
  env->update_lock = std::move(*update_lock);
  std::shared_ptr<app_state::AppState> state = agent.state;
  Runtime* runtime = agent.runtime.get();
  env->refresh_device_record = [state, runtime]() {
    return account::refresh_device_registration(*state, account::default_registration_deps(*runtime));
  };
  env->release_all_inputs = [](input::InputSession* session, bool allowed) {
    input::release_all_inputs(session, allowed);
  };
  return env;
}

// The least set-up the program needs to start: the unattended sleep
// inhibitor, the shared state, the desktop command services, the tray, the
// start-up view in the main page and the first "device-updated". The device
// tasks, the unattended-access password and its autostart sync and
// host-session resumption are hooked in here by the issue that builds them.
std::expected<void, std::string> setup_app(Agent& agent) {
  // The sleep inhibitor of unattended access, then the state that holds it.
  auto inhibitors = std::make_shared<power::SleepInhibitors>(power::make_dbus_inhibit_facility());
  auto services = std::make_shared<PendingShellServices>(inhibitors);
  start_unattended_sleep_inhibitor(*inhibitors, unattended_access_configured(agent.config, *services));
  agent.state = std::make_shared<app_state::AppState>(agent.config, config::ConfigStore::from_environment(), services);
  agent.views->store(agent.startup_view);
  agent.dispatch.state = agent.state;
  agent.dispatch.views = agent.views;
  agent.platform = make_platform_services(PlatformServiceDeps{
      .runtime = *agent.runtime,
      .events = *agent.shell,
      .remote_view_window = [&agent] { return shell_toplevel(*agent.shell, kRemoteViewWindow); },
      .state = agent.state,
      .inhibitors = inhibitors,
      .request_exit =
          [&agent] {
            app_quitting().store(true);
            agent.shell->request_exit(0);
          },
  });
  agent.dispatch.platform = agent.platform.get();
  agent.dispatch.sessions = build_session_environment(agent);
  // Accepting and declining incoming sessions. The steps that join a session
  // as the target are not hooked in yet: a join after an acceptance fails
  // with their text and is logged.
  if (agent.dispatch.sessions) {
    auto acceptance_env = std::make_shared<acceptance::AcceptanceEnvironment>();
    acceptance_env->sessions = agent.dispatch.sessions;
    acceptance_env->events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), agent.shell.get());
    acceptance_env->host_worker = agent.dispatch.sessions->host_handoff;
    agent.dispatch.acceptance = std::move(acceptance_env);
  }

  if (agent.profile->tray_enabled && !agent.hidden_host) {
    std::optional<platform::TrayImage> image;
    if (agent.profile->tray_icon != nullptr) image = agent.profile->tray_icon();
    if (!image && agent.profile->fallback_tray_icon != nullptr) image = agent.profile->fallback_tray_icon();
    if (image) {
      shell::TrayOptions tray;
      tray.id = "kavlud";
      tray.rgba = image->rgba;
      tray.width = static_cast<int>(image->width);
      tray.height = static_cast<int>(image->height);
      tray.title = "Kavlud";
      tray.items = {{"show", "Show Kavlud"}, {"tray-exit", "Quit Kavlud"}};
      tray.activate_item = "show";
      tray.on_item = [&agent](std::string_view id) {
        if (id == "show") {
          started_in_background().store(false);
          show_main_window(agent);
        } else if (id == "tray-exit") {
          quit_app(agent);
        }
      };
      const auto runtime_dir = platform::process_environment().get("XDG_RUNTIME_DIR");
      tray.icon_dir = (runtime_dir && runtime_dir->starts_with('/') ? std::filesystem::path(*runtime_dir)
                                                                     : std::filesystem::temp_directory_path()) /
                      ("kavlud-" + std::to_string(::getuid()));
      auto built = shell::Tray::create(std::move(tray));
      if (!built) return std::unexpected(built.error());
      agent.tray = std::move(*built);
    }
  }

  if (!agent.hidden_host) {
    const bool show = !started_in_background().load();
    spawn(*agent.runtime, kArea,
          inject_boot_view(agent, boot_script(agent.startup_view, agent.profile->platform), show, BootInjection{}));
  }
  (void)agent.shell->emit_to("main", "device-updated", nlohmann::json(agent.startup_view));
  return {};
}

// The window rules the program needs to live in the tray: closing "main"
// hides it; a background start keeps it hidden.
bool on_window_event(Agent& agent, std::string_view label, const shell::WindowEvent& event) {
  if (label != "main") return true;
  if (started_in_background().load() && event.kind != shell::WindowEvent::Kind::destroyed) {
    if (auto visible = agent.shell->is_visible("main"); visible && *visible) {
      (void)agent.shell->hide("main");
      return event.kind != shell::WindowEvent::Kind::close_requested;
    }
  }
  if (event.kind == shell::WindowEvent::Kind::close_requested && agent.profile->close_hides_main_window) {
    (void)agent.shell->hide("main");
    return false;
  }
  return true;
}

// The loop ends only on the quit path; any other request shows the window.
bool on_exit_requested(Agent& agent) {
  if (app_quitting().load()) {
    platform_hooks().remove_presence_marker();
    return true;
  }
  if (!agent.background_copy) show_main_window(agent);
  return false;
}

// The diagnostics queue of pending debug reports; a damaged file is
// reported once and leaves the queue empty.
std::vector<nlohmann::json> load_diagnostics_queue(const config::ConfigStore& store) {
  const auto path = store.debug_reports_path();
  if (!path) return {};
  std::error_code error;
  if (!std::filesystem::exists(*path, error) || error) return {};
  auto text = read_file_bounded(*path, config::kMaxConfigBytes);
  if (!text) {
    log_line(kArea, "could not read diagnostics queue: " + text.error().message);
    return {};
  }
  auto parsed = json::parse(*text, config::kMaxConfigBytes);
  std::vector<nlohmann::json> queue;
  if (parsed) {
    auto read = json::read_json_value(*parsed, queue);
    if (read) return queue;
    log_line(kArea, "could not parse diagnostics queue: " + read.error());
    return {};
  }
  log_line(kArea, "could not parse diagnostics queue: " + parsed.error());
  return {};
}

}  // namespace

std::atomic<bool>& started_in_background() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& app_quitting() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool env_switch_set(const platform::Environment& env, std::string_view name) {
  const auto value = env.get(name);
  if (!value || !platform::is_valid_utf8(*value)) return false;
  return !platform::trim_white_space(*value).empty();
}

bool background_start(const std::vector<std::string>& args) {
  if (std::ranges::find(args, "--after-update") != args.end()) return false;
  return std::ranges::find(args, "--background") != args.end();
}

bool second_instance_shows_window(const std::vector<std::string>& args) { return !background_start(args); }

int run_agent(const platform::PlatformProfile& profile, GeneratedContext context, const std::vector<std::string>& args) {
  platform::Environment& env = platform::process_environment();
  // 1. The old installation's clean-up, never in a host worker.
  if (!env.get("KAVLUD_HOST_SESSION")) platform_hooks().spawn_old_service_cleanup();
  // 2. The GDK back end, before any toolkit call.
  platform::force_x11_gdk_backend(env);
  // 3. The profile.
  platform::store_platform_profile(profile);
  // 4. The banner.
  log_line(kArea, fmt::format("version {} build {}", kAgentVersion, kAgentBuildId));

  auto agent = std::make_unique<Agent>();
  agent->profile = &platform::platform_profile();
  // 5. Host-session switches.
  agent->host_session = account::is_host_session(env);
  agent->host_visible = env_switch_set(env, "KAVLUD_HOST_VISIBLE");
  agent->hidden_host = agent->host_session && !agent->host_visible;
  // 6. The background start.
  agent->background_copy = background_start(args);
  started_in_background().store(agent->background_copy);
  // 7. A hidden host starts without any window.
  if (agent->hidden_host) context.windows.clear();
  // 8. The presence marker, unless a hand-off start.
  if (!env_switch_set(env, "KAVLUD_HOST_HANDOFF")) platform_hooks().publish_presence_marker();
  // 9. The configuration; any failure falls back to the defaults silently.
  auto loaded = config::load_config();
  agent->config = loaded ? std::move(*loaded) : config::default_config();
  // 10. The start-up view.
  agent->startup_view = build_app_view(agent->config, false, std::nullopt);
  // 11. The diagnostics queue.
  if (!agent->hidden_host) agent->diagnostics_queue = load_diagnostics_queue(config::ConfigStore::from_environment());

  // 12. The application: single instance outside host sessions, autostart,
  // URL opener, the set-up, the window-event handler and the dispatcher.
  agent->runtime = std::make_unique<Runtime>();
  agent->autostart = shell::Autostart::for_current_user("kavlud-agent", {"--background"});
  Agent& a = *agent;
  a.dispatch.executor = a.runtime->executor();
  shell::ShellOptions options;
  options.application_id = context.identifier;
  options.single_instance = !a.host_session;
  options.windows = context.windows;
  options.assets = context.assets;
  options.content_security_policy = context.content_security_policy;
  options.allow_table = context.allow_table;
  options.default_icon_rgba = context.default_window_icon;
  options.invoke = [&a](shell::CommandCall& call) { return dispatch_command(a.dispatch, call); };
  options.on_second_instance = [&a](const std::vector<std::string>& launch, const std::string&) {
    if (!second_instance_shows_window(launch)) return;
    started_in_background().store(false);
    show_main_window(a);
  };
  options.setup = [&a] { return setup_app(a); };
  options.on_window_event = [&a](std::string_view label, const shell::WindowEvent& event) {
    return on_window_event(a, label, event);
  };
  options.on_exit_requested = [&a](int) { return on_exit_requested(a); };

  // 13. Build.
  auto built = shell::Shell::create(std::move(options));
  if (!built) {
    log_line(kArea, "error while building Kavlud agent: " + built.error());
    return 1;
  }
  a.shell = std::move(*built);
  a.dispatch.windows = a.shell.get();
  a.dispatch.events = a.shell.get();

  // 14. The loop.
  const int status = a.shell->run(args);
  a.runtime->stop();
  a.dispatch.platform = nullptr;
  a.platform.reset();
  a.tray.reset();
  a.shell.reset();
  return status;
}

}  // namespace kavlud::app
