#pragma once
// What the application-state commands reach of the running agent besides the
// shared state: the main window and tray rules, the autostart entry, the
// unattended-access password, the device task start and the machine inputs
// of a registration. The run function fills it; tests fill it with their
// own. Shared; every member may be called from any thread.

#include "account/registration.hpp"
#include "i18n/catalogue.hpp"
#include "shell/autostart.hpp"
#include "unattended/unattended.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace kavlud::app {

struct AgentHooks {
  // Clears nothing itself: shows "main" unless the window rules say no.
  std::function<void()> show_main_window = [] {};
  // Sets the tray items' texts in the current language.
  std::function<void()> relabel_tray_menu = [] {};
  // Spawns the device background tasks, once per process (the state's flag).
  std::function<void()> start_device_tasks = [] {};
  // The login entry; none without a configuration folder (then nothing is
  // enabled or disabled).
  std::optional<shell::Autostart> autostart;
  std::shared_ptr<unattended::UnattendedPassword> unattended =
      std::make_shared<unattended::UnattendedPassword>(unattended::make_empty_credential_store());
  account::RegistrationDeps registration;
  bool host_session = false;
  // The language switch of the shell; none in tests without a shell.
  i18n::LanguageShell* language = nullptr;
};

}  // namespace kavlud::app
