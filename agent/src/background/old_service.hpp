#pragma once
// Clean-up of the older installation that ran the host side as system
// services (units, SDDM drop-ins carrying "Managed by Kavlud", the host
// state file, runtime folders). Its removal needs root: one fixed script,
// run with /bin/sh as root, or through /usr/bin/pkexec.
//
// The program never asks for administrator rights by itself: at start it
// only looks whether anything of the older installation is left and
// remembers it; the script runs when the user asks for it, from the main
// window (remove_old_linux_service) or with the command-line option
// "--remove-linux-background-service".

#include "platform/child_process.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavlud::background {

// Where the older installation's files are and which programs remove them.
// Tests point the prefix at a scratch root and the programs at fakes.
struct OldServiceLayout {
  // Put before every file the presence test and the script name; empty on
  // a real system. Only letters, digits and "/._-" are allowed in it.
  std::string root_prefix;
  // The PATH the script sets for itself.
  std::string script_path = "/usr/sbin:/usr/bin:/sbin:/bin";
  std::string systemctl = "/usr/bin/systemctl";
  std::string pkexec = "/usr/bin/pkexec";
  std::string shell = "/bin/sh";
  std::chrono::milliseconds query_limit{10'000};
  // The script with the authentication prompt in front of it.
  std::chrono::milliseconds cleanup_limit{10 * 60'000};
};

// Whether systemd knows `unit` ("systemctl show <unit> --property=LoadState
// --value" says anything but "not-found"); false when systemctl fails.
[[nodiscard]] bool unit_is_loaded(platform::ProgramRunner& runner, const OldServiceLayout& layout, std::string_view unit);

// Whether anything of the older installation is there: the unit files, the
// host state file, a drop-in carrying the marker, or a unit systemd knows.
[[nodiscard]] bool old_install_present(platform::ProgramRunner& runner, const OldServiceLayout& layout);

// The root script, with its own PATH.
[[nodiscard]] std::expected<std::string, std::string> cleanup_script(const OldServiceLayout& layout);

enum class CleanupOutcome : std::uint8_t { removed, not_present };

// Runs the script when anything is there: as root with the shell, else
// through pkexec, on the agent's own standard streams. Blocks until it ends,
// the authentication prompt included. Errors: "Could not start cleanup of
// the old Linux service: <why>" and "Cleanup of the old Linux service exited
// with code <n>." (-1 when a signal ended it).
[[nodiscard]] std::expected<CleanupOutcome, std::string> cleanup_old_linux_service(
    platform::ProgramRunner& runner, const OldServiceLayout& layout, std::uint32_t effective_uid);

// The state of one process: whether the start-up look found something, and
// the one clean-up run in flight.
class OldServiceCleanup {
 public:
  // `runner` must outlive the object.
  OldServiceCleanup(platform::ProgramRunner& runner, OldServiceLayout layout);

  // At start, outside host sessions: the first call looks for the older
  // installation on the calling thread and remembers the answer; it writes
  // one line when something was found. Later calls do nothing.
  void check_at_start();

  // Whether the older installation was found and not removed since.
  [[nodiscard]] bool pending() const noexcept { return pending_.load(); }

  // Runs the clean-up on a detached thread of its own, which outlives the
  // application if it must (the prompt may stay open), and awaits its end.
  // One run at a time. A failure is also written as "kavlud-agent: obsolete
  // Linux service cleanup failed: <text>".
  [[nodiscard]] boost::asio::awaitable<std::expected<CleanupOutcome, std::string>> run_confirmed();

 private:
  platform::ProgramRunner& runner_;
  OldServiceLayout layout_;
  std::atomic<bool> checked_{false};
  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};
};

// The process's instance, on the real system.
[[nodiscard]] OldServiceCleanup& old_service_cleanup();

// What run_agent calls at start outside host sessions.
void spawn_old_service_cleanup();

// Body of the main window's command old_linux_service_status:
// {"present": <bool>}.
[[nodiscard]] nlohmann::json old_linux_service_status(const OldServiceCleanup& cleanup);

// Body of the main window's command remove_old_linux_service, called once
// the user has confirmed: {"outcome": "removed" | "not present"} or the error
// text.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> remove_old_linux_service(
    OldServiceCleanup& cleanup, std::string_view window);

// The "--remove-linux-background-service" option: prints "removed" or "not
// present" on standard output, or the error on standard error; the process's
// exit code.
[[nodiscard]] int remove_linux_background_service_main();

}  // namespace kavlud::background
