#pragma once
// The steps the end paths share. Internal to this area.

#include "session_registry/listener_stops.hpp"
#include "supervision/supervision.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavlud::supervision::detail {

inline constexpr std::string_view kHangup = "hangup";
inline constexpr std::string_view kUserClosed = "user_closed";

// {"reason":"user_closed"}.
[[nodiscard]] nlohmann::json hangup_payload();

// The device id of a registered configuration, else none.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> registered_device_id(app_state::AppState& state);

// DELETE /api/sessions/{id} {"reason":"user_closed"}, the configuration lock
// held until it completes; the result is dropped.
[[nodiscard]] boost::asio::awaitable<void> delete_session_at_service(app_state::AppState& state,
                                                                     std::string session_id);

// Stops an entry's signaling and drops its bridge (and, on the host, its
// listener).
void stop_entry_connections(sessions::HostSessionEntry& entry);
void stop_entry_connections(sessions::ViewerSessionEntry& entry);

// Fires and drops the LAN listener of every host session.
using sessions::stop_lan_p2p_listeners;

// The active session id, record and role set to none, one lock after the
// other (the application relay's copies too).
[[nodiscard]] boost::asio::awaitable<void> clear_active_slot(sessions::SessionRegistry& registry);

// The active id and record set to a copy of the first host entry's record;
// the role is left alone. Nothing without host entries.
[[nodiscard]] boost::asio::awaitable<void> promote_first_host_session(sessions::SessionRegistry& registry);

// The registry's session count.
[[nodiscard]] boost::asio::awaitable<std::size_t> host_count(sessions::SessionRegistry& registry);
[[nodiscard]] boost::asio::awaitable<std::size_t> viewer_count(sessions::SessionRegistry& registry);
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> active_id(sessions::SessionRegistry& registry);

// Waits `delay` without holding anything.
[[nodiscard]] boost::asio::awaitable<void> pause(std::chrono::milliseconds delay);

// Shows the main window and starts the detached task that withdraws the
// remote view after the configured delay.
void show_main_and_withdraw_remote_view(const std::shared_ptr<SupervisionEnvironment>& env,
                                        const boost::asio::any_io_executor& executor);

// Releases the session's sleep-inhibitor claim (hook may be empty).
void release_sleep_claim(SupervisionEnvironment& env, const std::string& session_id);

// Releases every held input and clears the entry's control cell.
void release_entry_inputs(SupervisionEnvironment& env, sessions::HostSessionEntry& entry);

}  // namespace kavlud::supervision::detail
