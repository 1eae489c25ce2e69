#pragma once
// The one state every command body and background task shares. It has no
// lock of its own: each part carries its own lock or is atomic, so two
// operations contend only when they touch the same part. Built once at
// set-up and shared by reference counting until the process ends.
//
// Lock order: when an operation holds more than one of these locks it takes
// them in the order they are declared below, identity_rotation_lock, then
// config, then cached_view; the relay probe cache is locked only while none
// of them is held.

#include "api/client.hpp"
#include "app_state/shell_services.hpp"
#include "common/async_guarded.hpp"
#include "common/async_mutex.hpp"
#include "config/config.hpp"
#include "records/records.hpp"
#include "session_registry/session_registry.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::app_state {

// The front-end snapshot as far as the device operations keep it current.
struct AppView {
  std::optional<records::Device> device;  // compact layout, relay candidates included
  std::string language;
};

struct AppState {
  AppState(config::AppConfig loaded, config::ConfigStore store, std::shared_ptr<ShellServices> shell_services,
           std::optional<AppView> view = std::nullopt)
      : config_store(std::move(store)),
        services(std::move(shell_services)),
        config(std::move(loaded)),
        cached_view(std::move(view)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed at set-up.
  const config::ConfigStore config_store;
  const std::shared_ptr<ShellServices> services;
  api::ApiLimits api_limits;  // every client built from the configuration uses these

  // ---- Async locks, in lock order ----

  // Serialises identity key rotations; held for a whole rotation.
  AsyncMutex identity_rotation_lock;
  // Every change is made under this lock and saved before the next
  // suspension point, so a dropped operation leaves what it last saved.
  AsyncGuarded<config::AppConfig> config;
  // The last front-end snapshot.
  AsyncGuarded<std::optional<AppView>> cached_view;

  // ---- Sessions ----

  // The session registry: host and viewer maps, the active-session slot
  // (its active_role is "initiator" while this device views another one),
  // the application-wide fallbacks and the wake notifier. Its parts are
  // never locked while one of the locks above is held.
  sessions::SessionRegistry sessions;

  // ---- Atomics ----

  // Incremented each time the user sets a language; a device refresh that
  // sees it change leaves the user's choice alone.
  std::atomic<std::uint64_t> language_revision{0};
  // Whether the device event stream is live, and whether incoming sessions
  // need another look soon.
  std::atomic<bool> device_events_connected{false};
  std::atomic<bool> incoming_attention{false};
};

}  // namespace kavlud::app_state
