#pragma once
// The one state every command body and background task shares. It has no
// lock of its own: each part carries its own lock or is atomic, so two
// operations contend only when they touch the same part. Built once at
// set-up and shared by reference counting until the process ends; no part is
// ever replaced, only changed in place under its lock.
//
// Lock order: an operation that holds more than one of these locks takes
// them in the order they are declared below (bootstrap_lock first,
// cached_view last); the relay probe cache is locked only while none of them
// is held. Sync command bodies never wait for an async lock: they try it.

#include "api/client.hpp"
#include "app_state/app_view.hpp"
#include "app_state/shell_services.hpp"
#include "common/async_guarded.hpp"
#include "common/async_mutex.hpp"
#include "common/notifier.hpp"
#include "config/config.hpp"
#include "records/records.hpp"
#include "session_registry/session_registry.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::app_state {

// The live lock of `id` in `locks`, made anew when none lives. Called with
// the map's own lock held.
[[nodiscard]] inline std::shared_ptr<AsyncMutex> session_lock(std::map<std::string, std::weak_ptr<AsyncMutex>>& locks,
                                                              const std::string& id) {
  if (auto live = locks[id].lock()) return live;
  auto fresh = std::make_shared<AsyncMutex>();
  locks[id] = fresh;
  return fresh;
}

struct AppState {
  AppState(config::AppConfig loaded, config::ConfigStore store, std::shared_ptr<ShellServices> shell_services,
           std::optional<AppView> view = std::nullopt, std::vector<nlohmann::json> diagnostics = {})
      : config_store(std::move(store)),
        services(std::move(shell_services)),
        config(std::move(loaded)),
        diagnostics_queue(std::move(diagnostics)),
        cached_view(std::move(view)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed at set-up.
  const config::ConfigStore config_store;
  // The credential store, language switch and sleep inhibitor of the shell.
  const std::shared_ptr<ShellServices> services;
  api::ApiLimits api_limits;  // every client built from the configuration uses these

  // ---- Operation locks, in lock order ----

  // The first phase of bootstrap (rotation, start-up recovery, device tasks).
  AsyncMutex bootstrap_lock;
  // Serialises identity key rotations, and the creation of a pending key;
  // held for a whole rotation.
  AsyncMutex identity_rotation_lock;
  // Settings changes, the update installer and everything that admits,
  // answers or joins a host session.
  AsyncMutex host_admission_lock;

  // ---- Sessions ----

  // The session registry: host and viewer maps, the active-session slot
  // (its active_role is "initiator" while this device views another one),
  // the application-wide fallbacks and the wake notifier. Its parts are
  // never locked while one of the locks above is held.
  sessions::SessionRegistry sessions;

  // Starting, reconnecting and ending sessions on both sides, settings
  // changes, the update installer and the shutdown at quit.
  AsyncMutex session_lifecycle_lock;
  // The host capture start and restart.
  AsyncMutex capture_start_lock;
  // The host watchdog, terminal checks, incoming-session handling, control
  // changes, reconnects and connects.
  AsyncMutex session_service_lock;

  // ---- Configuration and views ----

  // Every change is made under this lock and saved, with the fields it
  // changed, before the next suspension point; no service request is made
  // while it is held.
  AsyncGuarded<config::AppConfig> config;
  // Whether the last device refresh reached the service; false at start.
  AsyncGuarded<bool> online{false};
  // The pending debug reports.
  AsyncGuarded<std::vector<nlohmann::json>> diagnostics_queue;
  // The last view built; filled with the start-up view and only replaced.
  AsyncGuarded<std::optional<AppView>> cached_view;

  // ---- Once-flags and the delivery lock (each taken alone) ----

  // Set when the device background tasks were spawned.
  AsyncGuarded<bool> device_tasks_started{false};
  // Set once the start-up recovery of stale sessions has been claimed.
  AsyncGuarded<bool> startup_recovery_done{false};
  // The debug-report delivery and posting.
  AsyncMutex report_delivery_lock;

  // ---- Atomics ----

  // Incremented each time the user sets a language; a device refresh that
  // sees it change leaves the user's choice alone.
  std::atomic<std::uint64_t> language_revision{0};
  // True from the start of a host relay start until it ends or is undone.
  std::atomic<bool> host_relay_starting{false};
  // One per viewer connect attempt.
  std::atomic<std::uint64_t> viewer_connect_counter{0};
  // Whether the device event stream is live, and whether incoming sessions
  // need another look soon.
  std::atomic<bool> device_events_connected{false};
  std::atomic<bool> incoming_attention{false};

  // ---- Notifications ----

  // Notified (notify_all) at every notice of the device event stream: the
  // service has news for this device. A wait for a change at the service
  // (the viewer's for the host's acceptance) looks again at once.
  Notifier service_news;
};

}  // namespace kavlud::app_state
