#pragma once
// The main window's command install_app_update: fetch the manifest again,
// insist on the version the window showed, download and verify the package,
// shut out every session start, install, prepare the relaunch and ask the
// application to exit.

#include "update/update_check.hpp"
#include "update/update_lock.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud {
class AsyncMutex;
}  // namespace kavlud

namespace kavlud::api {
class ApiClient;
}  // namespace kavlud::api

namespace kavlud::update {

inline constexpr std::string_view kInstallOnlyFromMain = "Updates can only be installed from the main window";
inline constexpr std::string_view kUpdateAlreadyInProgress = "An update is already in progress";
inline constexpr std::string_view kEndSessionsFirst = "End all remote sessions before updating.";
inline constexpr std::string_view kCannotCheckSessions =
    "Could not check remote sessions. Retry the update when the connection is restored.";
inline constexpr std::string_view kIncomingSessionActive =
    "An incoming remote session is active. End it before updating.";
inline constexpr std::string_view kUpdateNoLongerAvailable =
    "The update is no longer available. Check for updates again.";
inline constexpr std::string_view kDifferentVersionPublished =
    "A different version has been published. Check for updates again.";

// What the installation needs of the application state and the shell. The
// shell implements it over its application state; tests over plain values.
class UpdateSessionGate {
 public:
  virtual ~UpdateSessionGate() = default;
  // Each locks its part of the state, reads and unlocks again.
  [[nodiscard]] virtual boost::asio::awaitable<bool> active_session_id_set() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> host_sessions_registered() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> viewer_sessions_registered() = 0;
  [[nodiscard]] virtual std::uint64_t viewer_connects_in_progress() = 0;
  // The service client built from the configuration; none when no device is
  // registered.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<api::ApiClient>> service_client() = 0;
  // Whether a host worker of this user runs (its presence marker).
  [[nodiscard]] virtual bool host_worker_alive() = 0;
  [[nodiscard]] virtual AsyncMutex& incoming_session_lock() = 0;
  [[nodiscard]] virtual AsyncMutex& session_lifecycle_lock() = 0;
  // Sets the shell's quitting flag and asks the application to exit with
  // code 0; returns at once.
  virtual void request_exit() = 0;
};

struct InstallSettings {
  UpdateLockSettings lock;
  // Where the download folder is made (TMPDIR, else /tmp).
  std::filesystem::path temp_dir;
  // How long the installation waits for each of the two session locks
  // before it gives up with the busy text of the update lock.
  std::chrono::milliseconds lock_wait{60'000};
};

// The lock in this process's private runtime folder, the download in the
// temporary folder; the text says why there is no private folder.
[[nodiscard]] std::expected<InstallSettings, std::string> default_install_settings();

// The checks before and after the download: no session here, none starting,
// none at the service. One of the three texts above, or nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> check_update_preconditions(
    UpdateSessionGate& gate);

// The body of install_app_update from the window labelled `window`. JSON
// null once the exit has been asked for; otherwise the error text unchanged.
// Every way out gives back what it took, in the order the update lock, the
// in-progress flag, the two session locks, the download, the install slot.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_app_update_install(
    UpdateContext& context, UpdateSessionGate& gate, const InstallSettings& settings, std::string window,
    std::string expected_version);

}  // namespace kavlud::update
