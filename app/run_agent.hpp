#pragma once
// The application run function and what it hands the set-up: the start
// flags, the configuration and diagnostics queue, the shell with its
// dispatcher, tray and start-up view, and the second-instance handler.

#include "app/context.hpp"
#include "platform/environment.hpp"
#include "platform/platform_profile.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::app {

// Process-wide flags. started_in_background: started with "--background"
// and without "--after-update", until the user first asks for the window.
// app_quitting: set by the quit path; lets the loop end.
[[nodiscard]] std::atomic<bool>& started_in_background();
[[nodiscard]] std::atomic<bool>& app_quitting();

// Whether an agent switch counts as set: present, valid UTF-8 and not blank
// after trimming Unicode white space ("0" counts).
[[nodiscard]] bool env_switch_set(const Environment& env, std::string_view name);

// The background-start decision for a command line (program name included):
// "--after-update" anywhere wins; otherwise an exact "--background".
[[nodiscard]] bool background_start(const std::vector<std::string>& args);

// What a later launch does in the running instance: true when it asks for
// the main window (not a plain "--background" launch).
[[nodiscard]] bool second_instance_shows_window(const std::vector<std::string>& args);

// Runs the agent until its loop ends; returns the exit status.
int run_agent(const PlatformProfile& profile, GeneratedContext context, const std::vector<std::string>& args);

}  // namespace kavlud::app
