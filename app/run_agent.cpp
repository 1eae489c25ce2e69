#include "app/run_agent.hpp"

#include "app/app_state_commands.hpp"
#include "app/app_view.hpp"
#include "app/dispatch.hpp"
#include "app/file_commands.hpp"
#include "app/log_area.hpp"
#include "app/main_window_position.hpp"
#include "app/platform_commands.hpp"
#include "app/platform_hooks.hpp"
#include "app/remote_view_wiring.hpp"
#include "app/session_wiring.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/notifier.hpp"
#include "common/version.hpp"
#include "common/runtime.hpp"
#include "common/user_files.hpp"
#include "displays/viewer_displays.hpp"
#include "app_state/app_state.hpp"
#include "file_sessions/file_sessions.hpp"
#include "config/config.hpp"
#include "account/device_config.hpp"
#include "account/registration.hpp"
#include "device_events/supervisor.hpp"
#include "i18n/catalogue.hpp"
#include "power/sleep_inhibitor.hpp"
#include "unattended/unattended.hpp"
#include "parallel_sessions/parallel_sessions.hpp"
#include "sessions/peer_replaced.hpp"
#include "sessions/viewer_connect.hpp"
#include "acceptance/acceptance.hpp"
#include "acceptance/host_join.hpp"
#include "acceptance/incoming_run.hpp"
#include "host_capture/host_capture.hpp"
#include "app/host_session_parts.hpp"
#include "app/supervision_wiring.hpp"
#include "file_transfer/transfer_table.hpp"
#include "supervision/reports.hpp"
#include "supervision/teardown.hpp"
#include "signaling/signaling_connection.hpp"
#include "platform/display_server.hpp"
#include "platform/text.hpp"
#include "update/update_lock.hpp"
#include "shell/autostart.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_thread_async.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "shell/bridge.hpp"
#include "shell/main_thread_async.hpp"

namespace kavlud::app {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The set-up's start-up view injection: tries and the wait between them.
struct BootInjection {
  int tries = 100;
  std::chrono::milliseconds wait{50};
};

// An application menu without items: the shell shows no menu bar, so the
// relabelling walk has nothing to translate.
class EmptyMenu final : public i18n::Menu {
 public:
  std::expected<std::vector<std::shared_ptr<i18n::MenuItem>>, std::string> items() const override {
    return std::vector<std::shared_ptr<i18n::MenuItem>>{};
  }
};

struct Agent;
void relabel_tray(Agent& agent);

// The shell's side of the device operations and of a language switch: the
// credential store through the unattended password, the sleep inhibitor,
// the menus, tray and windows.
class AgentServices final : public app_state::ShellServices, public i18n::LanguageShell {
 public:
  explicit AgentServices(Agent& agent) : agent_(agent) {}
  void apply_language(const config::AppConfig& config) override { (void)i18n::apply_language(*this, config.language); }
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override;
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool enabled) override;

  std::expected<std::shared_ptr<i18n::Menu>, std::string> build_default_menu() override {
    return std::make_shared<EmptyMenu>();
  }
  std::expected<void, std::string> install_application_menu(const std::shared_ptr<i18n::Menu>&) override {
    return {};
  }
  void relabel_tray_menu() override { relabel_tray(agent_); }
  AppEvents& events() override;

 private:
  Agent& agent_;
};

// Everything the shell's handlers share; lives as long as run_agent.
struct Agent {
  const platform::PlatformProfile* profile = nullptr;
  bool host_session = false;
  bool host_visible = false;
  bool hidden_host = false;
  bool background_copy = false;  // the start decision, for the exit rule
  config::AppConfig config;
  app_state::AppView startup_view;
  std::vector<nlohmann::json> diagnostics_queue;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<shell::Tray> tray;
  std::optional<shell::Autostart> autostart;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<AgentHooks> hooks = std::make_shared<AgentHooks>();
  std::shared_ptr<AgentServices> services;
  std::shared_ptr<power::SleepInhibitors> inhibitors;
  std::unique_ptr<PlatformServices> platform;
  DispatchContext dispatch;
  // What the device supervision's incoming check reaches; null while
  // sessions are unavailable.
  std::shared_ptr<acceptance::IncomingRunEnvironment> incoming;
  // The process-wide owners of run_agent (the display selection of host capture).
  ProcessOwners* owners = nullptr;
  // Moves of "main" since start; a save runs once the window stops moving.
  std::atomic<std::uint64_t> moves{0};
};

// Stores a position the main window has stopped at, in the shared
// configuration under its lock; an unchanged position writes nothing and a
// failed save is dropped.
boost::asio::awaitable<void> persist_window_position(std::shared_ptr<app_state::AppState> state, std::int32_t x,
                                                     std::int32_t y) {
  auto config = co_await state->config.lock();
  if (config->window_x == x && config->window_y == y) co_return;
  config->window_x = x;
  config->window_y = y;
  (void)state->config_store.save(*config, {config::ConfigField::window_x, config::ConfigField::window_y});
}

// The main window's position now, into the shared configuration (X11 only:
// elsewhere a window has no position of its own). Main thread.
std::optional<shell::WindowPosition> position_to_save(Agent& agent) {
  if (!main_window_position().window_position_saves_allowed()) return std::nullopt;
  if (!agent.state || !agent.shell->has_window("main") || !platform::uses_x11_backend()) return std::nullopt;
  auto position = agent.shell->outer_position("main");
  if (!position) return std::nullopt;
  return *position;
}

void save_main_window_position(Agent& agent) {
  if (auto position = position_to_save(agent)) {
    spawn(*agent.runtime, kArea, persist_window_position(agent.state, position->x, position->y));
  }
}

boost::asio::awaitable<void> persist_when_still(Agent& agent, std::uint64_t move, shell::WindowPosition position) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (agent.moves.load() != move || !agent.state || !platform::uses_x11_backend() ||
      !main_window_position().window_position_saves_allowed()) {
    co_return;
  }
  co_await persist_window_position(agent.state, position.x, position.y);
}

std::expected<std::optional<std::string>, std::string> AgentServices::load_unattended_password() {
  return agent_.hooks->unattended->load();
}

std::expected<void, std::string> AgentServices::set_unattended_sleep_inhibitor(bool enabled) {
  if (!agent_.inhibitors) return std::unexpected(std::string("The sleep inhibitor is not started"));
  return agent_.inhibitors->set_unattended(enabled);
}

AppEvents& AgentServices::events() { return *agent_.shell; }

// The tray items in the current language. Any thread.
void relabel_tray(Agent& agent) {
  shell::post_to_main_thread([&agent] {
    if (!agent.tray) return;
    (void)agent.tray->set_item_label("show", i18n::translate_text("Show Kavlud"));
    (void)agent.tray->set_item_label("tray-exit", i18n::translate_text("Quit Kavlud"));
  });
}

// The saved position applied again after the window was presented (50,
// 200 and 550 ms after), as window managers may place it themselves first.
boost::asio::awaitable<void> reapply_main_window_position(Agent& agent, std::int32_t x, std::int32_t y) {
  for (const auto wait : {std::chrono::milliseconds(50), std::chrono::milliseconds(150), std::chrono::milliseconds(350)}) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    shell::post_to_main_thread([&agent, x, y] {
      if (agent.shell && agent.shell->has_window("main")) restore_main_window_position(*agent.shell, x, y);
    });
  }
}

// Shows, de-iconifies and raises "main" unless the agent was started in the
// background, is a hidden host, or has no main window. When it was hidden,
// the saved position is applied after presenting it, and position saves
// wait until those moves are over. Any thread.
void show_main_window(Agent& agent) {
  if (started_in_background().load()) return;
  if (agent.host_session && !agent.host_visible) return;
  shell::post_to_main_thread([&agent] {
    shell::Shell& shell = *agent.shell;
    if (!shell.has_window("main")) return;
    std::optional<std::pair<std::int32_t, std::int32_t>> saved;
    const auto visible = shell.is_visible("main");
    if (!visible || !*visible) {
      if (auto loaded = config::load_config(); loaded && loaded->window_x && loaded->window_y) {
        main_window_position().suppress_saves_for(main_window_position().timings().show_suppression);
        saved.emplace(*loaded->window_x, *loaded->window_y);
      }
    }
    if (!shell.present("main")) {
      (void)shell.show("main");
      (void)shell.unminimize("main");
      (void)shell.focus("main");
    }
    if (saved) spawn(*agent.runtime, kArea, reapply_main_window_position(agent, saved->first, saved->second));
  });
}

// Ends every session through the teardown hook, waiting for it at most
// kQuitTeardownLimit, then ends the loop with status 0 (the exit request
// passes: the quitting flag is set).
boost::asio::awaitable<void> shutdown_for_quit(Agent& agent, std::optional<shell::WindowPosition> position) {
  if (position) co_await persist_window_position(agent.state, position->x, position->y);
  if (agent.hooks->end_sessions_on_quit && agent.state) {
    auto done = std::make_shared<Notifier>();
    auto teardown = [](QuitTeardown end, std::shared_ptr<app_state::AppState> state,
                       std::shared_ptr<Notifier> finished) -> boost::asio::awaitable<void> {
      try {
        co_await end(std::move(state));
      } catch (const std::exception& error) {
        log_line(kArea, std::string("session teardown on quit failed: ") + error.what());
      }
      finished->notify_one();
    };
    // Work still running at the limit is cancelled, not left behind.
    TaskHandle task = spawn_task(*agent.runtime, kArea, teardown(agent.hooks->end_sessions_on_quit, agent.state, done));
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, kQuitTeardownLimit);
    const auto first = co_await (done->wait() || limit.async_wait(boost::asio::use_awaitable));
    if (first.index() == 1) {
      task.abort();
      log_line(kArea, "sessions still ending after the quit limit; quitting anyway");
    }
  }
  shell::post_to_main_thread([&agent] { agent.shell->request_exit(0); });
}

// The tray's quit: refused while an update installs (the window is shown
// instead); otherwise the shutdown task saves the position, ends the
// sessions and the program. Any thread.
void quit_app(Agent& agent) {
  if (update::update_in_progress().load()) {
    show_main_window(agent);
    return;
  }
  app_quitting().store(true);
  shell::post_to_main_thread([&agent] {
    const auto position = position_to_save(agent);
    platform_hooks().remove_presence_marker();
    spawn(*agent.runtime, kArea, shutdown_for_quit(agent, position));
  });
}

// The script that hands the start-up view to the main page.
std::string boot_script(const nlohmann::ordered_json& view, std::string_view platform) {
  // Thrown until the main page itself is loaded, so the injection retries.
  return "if (location.protocol !== \"kavlud:\") throw new Error(\"not loaded\"); window.__KAVLUD_BOOT__ = " +
         shell::script_json(nlohmann::json(view)) + "; window.__KAVLUD_PLATFORM__ = " +
         shell::script_json(std::string(platform)) + "; window.dispatchEvent(new CustomEvent('kavlud-boot'));";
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

// The device background tasks, at most once per process whether or not a
// device is registered: the device event supervision with the incoming
// check (none while sessions are unavailable) and the report delivery.
boost::asio::awaitable<void> start_device_tasks(std::shared_ptr<app_state::AppState> state,
                                                std::shared_ptr<acceptance::IncomingRunEnvironment> incoming,
                                                std::shared_ptr<supervision::SupervisionEnvironment> supervision) {
  {
    auto started = co_await state->device_tasks_started.lock();
    if (*started) co_return;
    *started = true;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  device_events::IncomingSessionCheck check = [incoming]() -> boost::asio::awaitable<void> {
    if (incoming) co_await acceptance::handle_incoming_sessions(incoming);
  };
  spawn(executor, "device-events", device_events::supervise_device_events(state, std::move(check)));
  if (supervision) spawn(executor, kArea, supervision::run_report_delivery(supervision));
}

// A target's transport reconnect restarts the host relay and the capture
// through the acceptance steps (held weakly: the session environment is
// part of the acceptance one).
boost::asio::awaitable<std::expected<void, std::string>> restart_host_relay(
    std::weak_ptr<acceptance::AcceptanceEnvironment> weak, std::string session_id) {
  std::shared_ptr<acceptance::AcceptanceEnvironment> env = weak.lock();
  if (!env) co_return std::unexpected(std::string("Sessions are not available"));
  co_return co_await acceptance::begin_host_relay_start(env, std::move(session_id));
}

boost::asio::awaitable<std::expected<void, std::string>> restart_host_capture(
    std::weak_ptr<acceptance::AcceptanceEnvironment> weak, std::string session_id, bool verify,
    bool preserve_display) {
  std::shared_ptr<acceptance::AcceptanceEnvironment> env = weak.lock();
  if (!env || !env->host.capture) co_return std::unexpected(std::string("Sessions are not available"));
  co_return co_await host_capture::start_native_relay_capture_inner(env->host.capture, env->sessions->state->sessions,
                                                                    std::move(session_id), preserve_display, verify);
}

void install_host_transport_hooks(Agent& agent) {
  if (!agent.dispatch.sessions || !agent.dispatch.acceptance) return;
  std::weak_ptr<acceptance::AcceptanceEnvironment> weak = agent.dispatch.acceptance;
  agent.dispatch.sessions->host_transport.start_relay_host = [weak](std::string session_id) {
    return restart_host_relay(weak, std::move(session_id));
  };
  agent.dispatch.sessions->host_transport.restart_capture = [weak](std::string session_id, bool verify,
                                                                   bool preserve_display) {
    return restart_host_capture(weak, std::move(session_id), verify, preserve_display);
  };
}

// What ending sessions and reporting reach: the windows through the shell,
// the sleep inhibitor, the file transfers and the host capture. The
// remote-view hooks join once the remote view is built (setup_app).
std::shared_ptr<supervision::SupervisionEnvironment> build_supervision_environment(Agent& agent) {
  if (!agent.dispatch.sessions) return nullptr;
  auto env = std::make_shared<supervision::SupervisionEnvironment>();
  env->sessions = agent.dispatch.sessions;
  install_capture_teardown_hooks(env->hooks, agent.dispatch.acceptance);
  env->events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), agent.shell.get());
  // The sessions' sleep inhibition: held by hosted sessions, given back by
  // the ends (the viewer's side holds it through its transport start).
  if (agent.dispatch.acceptance) {
    install_session_sleep_inhibitor(agent.dispatch.acceptance->host, env->hooks, agent.inhibitors);
  }
  env->hooks.show_main_window = [&agent] { show_main_window(agent); };
  env->hooks.cancel_all_file_transfers = [] { file_transfer::file_transfer_table().cancel_all(); };
  shell::Shell* shell = agent.shell.get();
  env->hooks.destroy_file_transfer_window = [shell]() -> boost::asio::awaitable<void> {
    co_await shell::run_on_main_thread([shell] {
      destroy_file_transfer_window(*shell);
      return true;
    });
  };
  env->hooks.exit_app = [shell](int code) { shell->request_exit(code); };
  const config::ConfigStore store = agent.state->config_store;
  env->debug_reports_path = [store] { return store.debug_reports_path(); };
  // Each pass refreshes a registered device (heartbeat, view, incoming
  // sessions); the first registration stays with the page's bootstrap, so
  // the two never register one device twice.
  env->refresh_device_and_incoming = [&agent]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    bool registered = false;
    {
      auto config = co_await agent.state->config.lock();
      registered = account::is_registered(*config);
    }
    if (!registered) co_return std::unexpected(std::string("Device is not registered"));
    const DispatchContext context = agent.dispatch;
    auto view = co_await refresh_device_and_incoming(context);
    if (!view) co_return std::unexpected(view.error());
    co_return std::expected<void, std::string>{};
  };
  return env;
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
  auto env = std::make_shared<sessions::SessionEnvironment>();
  env->state = agent.state;
  // The shell outlives every task; the handle does not own it.
  install_session_signaling(*env, std::shared_ptr<AppEvents>(std::shared_ptr<void>(), agent.shell.get()),
                            *agent.runtime, platform::process_environment());
  env->profile = *agent.profile;
  env->update_lock = std::move(*update_lock);
  // The dispatch context lives as long as the program.
  const DispatchContext* dispatch = &agent.dispatch;
  env->refresh_device_record = [dispatch]() { return refresh_device_record(*dispatch); };
  env->release_all_inputs = [](input::InputSession* session, bool allowed) {
    input::release_all_inputs(session, allowed);
  };
  // The viewer transport starts: the remembered display of the peer and the
  // session's sleep inhibitor. The remote view's decoder and the LAN
  // listeners join here once they are wired into the program.
  auto displays = std::make_shared<displays::ViewerDisplayPreferences>(UserFiles::from_environment());
  env->viewer_transport.lookup_viewer_display = [displays](const std::string& target) {
    return displays->lookup_viewer_display(target);
  };
  std::shared_ptr<power::SleepInhibitors> inhibitors = agent.inhibitors;
  Runtime* runtime = agent.runtime.get();
  env->viewer_transport.acquire_sleep_inhibitor =
      [runtime, inhibitors](std::string session_id) -> boost::asio::awaitable<std::expected<void, std::string>> {
    if (!inhibitors) co_return std::unexpected(std::string("The sleep inhibitor is not started"));
    co_return co_await power::acquire_session_sleep_inhibitor(*runtime, *inhibitors, std::move(session_id));
  };
  return env;
}


// The set-up, in its order: native language and menus, the hidden start,
// autostart, the tray, the sleep inhibitor, the shared state, the device
// tasks, the first "device-updated" and the start-up view in the main page.
std::expected<void, std::string> setup_app(Agent& agent) {
  // 1-2. The native language and the window menus in it.
  i18n::set_current_language(agent.config.language);
  agent.services = std::make_shared<AgentServices>(agent);
  i18n::relabel_window_menus(*agent.services);

  // 3. Hidden start.
  if (started_in_background().load() && agent.shell->has_window("main")) (void)agent.shell->hide("main");

  // 4. Autostart exactly when unattended access is configured.
  if (agent.hooks->autostart) {
    const bool configured = app_state::unattended_configured(agent.config, *agent.services);
    if (auto synced = unattended::sync_linux_autostart(*agent.hooks->autostart, configured); !synced) {
      log_line(kArea, "failed to synchronize Linux autostart: " + synced.error());
    }
  }

  // 5. The tray.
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
      tray.items = {{"show", i18n::translate_text("Show Kavlud")}, {"tray-exit", i18n::translate_text("Quit Kavlud")}};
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

  // 6. The sleep inhibitor, held while unattended access is configured.
  agent.inhibitors = std::make_shared<power::SleepInhibitors>(power::make_dbus_inhibit_facility());
  if (auto held = agent.inhibitors->set_unattended(app_state::unattended_configured(agent.config, *agent.services));
      !held) {
    log_line(kArea, "unattended sleep inhibitor unavailable at startup: " + held.error());
  }

  // 7. The shared state, with the start-up view in its view slot.
  agent.state = std::make_shared<app_state::AppState>(agent.config, config::ConfigStore::from_environment(),
                                                      agent.services, agent.startup_view,
                                                      std::move(agent.diagnostics_queue));
  agent.dispatch.state = agent.state;
  agent.dispatch.agent = agent.hooks;
  agent.dispatch.sessions = build_session_environment(agent);
  // The back end's own listener of a replaced peer, for the program's life.
  if (std::shared_ptr<sessions::SessionEnvironment> session_env = agent.dispatch.sessions) {
    (void)agent.shell->listen("session-crypto-ready", [session_env](const nlohmann::json& payload) {
      sessions::on_peer_replaced(*session_env, payload);
    });
  }
  // Accepting and declining incoming sessions, joining them as the target
  // and bringing up the host's relay and capture.
  if (agent.dispatch.sessions) {
    auto acceptance_env = std::make_shared<acceptance::AcceptanceEnvironment>();
    acceptance_env->sessions = agent.dispatch.sessions;
    acceptance_env->events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), agent.shell.get());
    acceptance_env->host_worker = agent.host_session;
    acceptance_env->show_main_window = [&agent] { show_main_window(agent); };
    if (agent.owners != nullptr) {
      install_host_session_parts(acceptance_env, *agent.runtime, agent.owners->display_selection, *agent.shell);
    }
    agent.dispatch.acceptance = acceptance_env;
    agent.incoming = std::make_shared<acceptance::IncomingRunEnvironment>();
    agent.incoming->acceptance = std::move(acceptance_env);
    agent.incoming->show_main_window = [&agent] {
      started_in_background().store(false);
      show_main_window(agent);
    };
    std::shared_ptr<acceptance::IncomingRunEnvironment> incoming = agent.incoming;
    agent.hooks->incoming_check = [incoming]() { return acceptance::handle_incoming_sessions(incoming); };
  }
  agent.hooks->show_main_window = [&agent] { show_main_window(agent); };
  agent.hooks->relabel_tray_menu = [&agent] { relabel_tray(agent); };
  agent.hooks->host_session = agent.host_session;
  agent.hooks->language = agent.services.get();
  agent.hooks->registration = account::default_registration_deps(*agent.runtime);
  agent.dispatch.supervision = build_supervision_environment(agent);
  if (agent.dispatch.acceptance && agent.dispatch.supervision) {
    std::shared_ptr<supervision::SupervisionEnvironment> ends = agent.dispatch.supervision;
    using Step = boost::asio::awaitable<std::expected<void, std::string>>;
    agent.dispatch.acceptance->end_host_session = [ends](std::string session_id) -> Step {
      co_await supervision::end_host_session(ends, std::move(session_id), false);
      co_return std::expected<void, std::string>{};
    };
    agent.dispatch.acceptance->teardown_local_session = [ends]() -> Step {
      co_await supervision::teardown_local_session_locked(ends);
      co_return std::expected<void, std::string>{};
    };
  }
  if (std::shared_ptr<supervision::SupervisionEnvironment> ends = agent.dispatch.supervision) {
    agent.hooks->end_sessions_on_quit = [ends](std::shared_ptr<app_state::AppState>) {
      return supervision::end_sessions_for_exit(ends);
    };
    if (agent.incoming) {
      agent.incoming->reconcile_local_sessions = [ends](const api::ApiClient& client) {
        return supervision::reconcile_local_sessions(ends, client);
      };
    }
  }
  install_host_transport_hooks(agent);
  // The viewer's remote view: its window, native view and presentation;
  // the viewer starts' picture hooks and the session ends' remote-view steps.
  if (agent.dispatch.sessions) {
    std::shared_ptr<acceptance::AcceptanceEnvironment> host = agent.dispatch.acceptance;
    auto fps_level = [host]() -> std::uint8_t {
      return host && host->host.capture ? host->host.capture->signals->frame_rate_level.load() : 0;
    };
    sessions::ViewerDirectoryHooks directory_hooks =
        remote_view_directory_hooks(agent.dispatch.supervision, std::move(fps_level));
    // The parallel context is built below; the confirmed code reaches it then.
    directory_hooks.allow_parallel_commit = [&agent](std::string session_id) -> boost::asio::awaitable<void> {
      if (agent.dispatch.parallel) parallel_sessions::allow_parallel_commit(*agent.dispatch.parallel, session_id);
      co_return;
    };
    agent.dispatch.remote_view = make_remote_view_parts(*agent.shell, *agent.shell, agent.runtime->executor(),
                                                        agent.dispatch.sessions, std::move(directory_hooks));
    install_viewer_presentation(agent.dispatch.remote_view, *agent.dispatch.sessions);
    if (agent.dispatch.supervision) {
      install_remote_view_teardown(agent.dispatch.remote_view, agent.dispatch.supervision->hooks);
    }
  }
  // The parallel transport and the viewer transport's hooks (session_wiring.cpp).
  install_session_wiring(agent.dispatch, *agent.runtime, *agent.shell);
  agent.hooks->start_device_tasks = [&agent] {
    spawn(*agent.runtime, kArea, start_device_tasks(agent.state, agent.incoming, agent.dispatch.supervision));
  };

  // 8. Update, clipboard and toast services; the file transfer's runtime,
  // window builder and session routes over the registry, and the sessions'
  // file side.
  agent.platform = make_platform_services(PlatformServiceDeps{
      .runtime = *agent.runtime,
      .events = *agent.shell,
      .remote_view_window = [&agent] { return shell_toplevel(*agent.shell, kRemoteViewWindow); },
      .state = agent.state,
      .inhibitors = agent.inhibitors,
      .request_exit =
          [&agent] {
            app_quitting().store(true);
            agent.shell->request_exit(0);
          },
  });
  agent.dispatch.platform = agent.platform.get();
  {
    FileCommandServices files;
    files.runtime = agent.runtime.get();
    files.open_window = [&agent](const shell::WindowOptions& window_options) { return agent.shell->open_window(window_options); };
    files.routes = std::make_shared<file_sessions::RegistryFileRoutes>(
        std::shared_ptr<sessions::SessionRegistry>(agent.state, &agent.state->sessions));
    install_file_command_services(std::move(files));
    file_sessions::SessionFileServices session_files;
    session_files.runtime = agent.runtime.get();
    session_files.events = agent.shell.get();
    file_sessions::session_files().configure(std::move(session_files));
  }

  // 9. The device tasks, whether or not a device is registered.
  agent.hooks->start_device_tasks();

  // 10. "device-updated" with the start-up view.
  const nlohmann::ordered_json view = app_state::app_view_to_json(agent.startup_view);
  (void)agent.shell->emit_to("main", "device-updated", nlohmann::json(view));

  // 11. The start-up view in the main page.
  if (!agent.hidden_host) {
    const bool show = !agent.background_copy && !agent.host_visible;
    spawn(*agent.runtime, kArea, inject_boot_view(agent, boot_script(view, agent.profile->platform), show, BootInjection{}));
  }

  // 12. A host worker takes up its session.
  if (agent.host_session) {
    acceptance::ResumeHooks resume;
    resume.start_device_tasks = agent.hooks->start_device_tasks;
    if (std::shared_ptr<supervision::SupervisionEnvironment> ends = agent.dispatch.supervision) {
      resume.refresh_device_and_incoming = [ends]() -> boost::asio::awaitable<void> {
        if (ends->refresh_device_and_incoming) (void)co_await ends->refresh_device_and_incoming();
      };
    }
    start_host_resumption(agent.dispatch.acceptance, *agent.runtime, platform::process_environment(), std::move(resume));
  }

  // 13. A logout, a shutdown or Ctrl+C quits as the tray's "Quit Kavlud"
  // does: the sessions end with their hang-up and the program exits 0.
  agent.shell->on_quit_signals([&agent] {
    if (!app_quitting().load()) quit_app(agent);
  });
  return {};
}

// The window rules the program needs to live in the tray: closing "main"
// hides it; a background start keeps it hidden.
bool on_window_event(Agent& agent, std::string_view label, const shell::WindowEvent& event) {
  if (label == "file-transfer") {
    if (event.kind == shell::WindowEvent::Kind::close_requested) on_file_transfer_window_close_requested(*agent.shell);
    return true;
  }
  if (label == kRemoteViewWindow && agent.dispatch.remote_view) {
    return agent.dispatch.remote_view->windows.on_window_event(label, event);
  }
  if (label != "main") return true;
  if (event.kind == shell::WindowEvent::Kind::moved && main_window_position().window_position_saves_allowed()) {
    const std::uint64_t move = agent.moves.fetch_add(1) + 1;
    spawn(*agent.runtime, kArea, persist_when_still(agent, move, event.position));
  }
  if (started_in_background().load() && event.kind != shell::WindowEvent::Kind::destroyed) {
    if (auto visible = agent.shell->is_visible("main"); visible && *visible) {
      (void)agent.shell->hide("main");
      return event.kind != shell::WindowEvent::Kind::close_requested;
    }
  }
  if (event.kind == shell::WindowEvent::Kind::close_requested) save_main_window_position(agent);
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

// The diagnostics queue of pending debug reports, read by its strict rules;
// a damaged file is reported once and leaves the queue empty.
std::vector<nlohmann::json> load_diagnostics_queue(const config::ConfigStore& store) {
  return supervision::load_diagnostics_queue(store.debug_reports_path());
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
  // Outlives the agent and its runtime, which use it.
  ProcessOwners owners;
  platform::Environment& env = platform::process_environment();
  // 1. The old installation's clean-up, never in a host worker.
  if (!env.get("KAVLUD_HOST_SESSION")) platform_hooks().spawn_old_service_cleanup();
  // 2. The GDK back end, before any toolkit call.
  platform::force_x11_gdk_backend(env);
  // 3. The profile.
  platform::store_platform_profile(profile);
  // 4. The banner.
  log_line(kArea, fmt::format("version {} build {}", agent_version(), kAgentBuildId));

  auto agent = std::make_unique<Agent>();
  agent->owners = &owners;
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
  agent->startup_view = build_start_view(agent->config, false, std::nullopt);
  // 11. The diagnostics queue.
  if (!agent->hidden_host) agent->diagnostics_queue = load_diagnostics_queue(config::ConfigStore::from_environment());

  // 12. The application: single instance outside host sessions, autostart,
  // URL opener, the set-up, the window-event handler and the dispatcher.
  agent->runtime = std::make_unique<Runtime>();
  agent->hooks->autostart = shell::Autostart::for_current_user("kavlud-agent", {"--background"});
  Agent& a = *agent;
  a.dispatch.executor = a.runtime->executor();
  shell::ShellOptions options;
  options.application_id = context.identifier;
  options.single_instance = !a.host_session;
  options.windows = context.windows;
  // The starting screen speaks the saved language.
  i18n::set_current_language(agent->config.language);
  for (shell::WindowOptions& window : options.windows)
    if (window.starting) window.starting->text = i18n::translate_text(window.starting->text);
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
  // The sessions' file side no longer reaches the runtime or the shell.
  file_sessions::session_files().configure({});
  a.dispatch.platform = nullptr;
  a.platform.reset();
  // The remote view's widget goes on the main thread, after the tasks that
  // reach it.
  a.dispatch.remote_view.reset();
  a.tray.reset();
  a.shell.reset();
  return status;
}

}  // namespace kavlud::app
