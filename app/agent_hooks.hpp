#pragma once
// What the application-state commands reach of the running agent besides the
// shared state: the main window and tray rules, the autostart entry, the
// unattended-access password, the device task start and the machine inputs
// of a registration. The run function fills it; tests fill it with their
// own. Shared; every member may be called from any thread.

#include "account/registration.hpp"
#include "acceptance/refresh_gate.hpp"
#include "i18n/catalogue.hpp"
#include "shell/autostart.hpp"
#include "unattended/unattended.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kavlud::app_state {
class AppState;
}

namespace kavlud::app {

// The quit path's session teardown: ends every active session with a
// hang-up to its peer. The shutdown task waits for it at most
// kQuitTeardownLimit and then ends the program whatever it still does.
using QuitTeardown = std::function<boost::asio::awaitable<void>(std::shared_ptr<app_state::AppState>)>;
inline constexpr std::chrono::milliseconds kQuitTeardownLimit{2000};

struct AgentHooks {
  // Clears nothing itself: shows "main" unless the window rules say no.
  std::function<void()> show_main_window = [] {};
  // Sets the tray items' texts in the current language.
  std::function<void()> relabel_tray_menu = [] {};
  // Spawns the device background tasks, once per process (the state's flag).
  std::function<void()> start_device_tasks = [] {};
  // One run of the incoming-session check; empty where sessions are not
  // set up. A full refresh runs it while the device event stream is down.
  std::function<boost::asio::awaitable<void>()> incoming_check;
  // One full device refresh at a time.
  std::shared_ptr<acceptance::RefreshGate> refresh_gate = std::make_shared<acceptance::RefreshGate>();
  acceptance::RefreshLimits refresh_limits;
  // The login entry; none without a configuration folder (then nothing is
  // enabled or disabled).
  std::optional<shell::Autostart> autostart;
  std::shared_ptr<unattended::UnattendedPassword> unattended =
      std::make_shared<unattended::UnattendedPassword>(unattended::make_empty_credential_store());
  account::RegistrationDeps registration;
  bool host_session = false;
  // The language switch of the shell; none in tests without a shell.
  i18n::LanguageShell* language = nullptr;
  // Set once at set-up by the session teardown; none: quitting ends the
  // loop at once.
  QuitTeardown end_sessions_on_quit;
};

}  // namespace kavlud::app
