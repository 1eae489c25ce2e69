#pragma once
// One pass that brings the device's standing with the service up to date:
// a pending key rotation, registration when the configuration holds no
// usable one, relay measurements and the heartbeat, the unattended-access
// flag at the service, and what the answers say stored in the
// configuration, the language and the sleep inhibitor.

#include "app_state/app_state.hpp"
#include "common/runtime.hpp"
#include "platform/platform_profile.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::account {

// What the refresh takes from the machine, injectable for tests.
struct RegistrationDeps {
  // Connect times of the offered relays; never fails.
  std::function<boost::asio::awaitable<std::vector<records::RelayRttMeasurement>>(std::vector<records::RelayCandidate>)>
      measure_relays;
  // The hardware addresses reported with every heartbeat (read once per
  // process in the product).
  std::function<std::vector<std::string>()> mac_addresses;
  // The machine's name and host name.
  std::function<platform::DefaultDeviceName()> device_name;
  // Whether this process is the host-session worker.
  std::function<bool()> is_host_session;
};

// The product's: the process's relay probe on `runtime`, the cached
// hardware addresses, the system host name, the process environment.
[[nodiscard]] RegistrationDeps default_registration_deps(Runtime& runtime);

// Whether the configuration holds a usable registration: a token that is not
// blank and a device record.
[[nodiscard]] bool is_registered(const config::AppConfig& config);

// Registers the device (POST /api/devices) unless the configuration holds a
// usable registration, making sure of the identity key first. A host-session
// worker never registers: "No saved device identity. Host sessions cannot
// create a new Kavlud ID.".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> register_device_if_needed(
    app_state::AppState& state, RegistrationDeps& deps);

// Runs the refresh; success or one error text for the user. May be dropped
// at any suspension point: every configuration change is saved before the
// next one, so a dropped refresh leaves what it last saved.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> refresh_device_registration(
    app_state::AppState& state, RegistrationDeps deps);

}  // namespace kavlud::account
