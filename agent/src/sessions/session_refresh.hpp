#pragma once
// Folding a fresh service record into the local session, and the test
// whether a newer start of a host session replaced this one.

#include "records/records.hpp"
#include "session_registry/session_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kavlud::sessions {

// The error text of work for a host start that a newer start replaced.
inline constexpr std::string_view kTransportSuperseded = "host_transport_superseded";

// "host_transport_superseded" when the host registry holds the session and
// its transport counts as replaced; ok otherwise (no entry included).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> check_transport_superseded(
    SessionRegistry& registry, std::string session_id);

// Releases every held key and button; with a session, first stores the
// permission into its control cell.
using ReleaseAllInputs = std::function<void(input::InputSession* session, bool allowed)>;

// Stores `fresh` as the record of the session's entry of `role` ("target":
// the host registry; any other role: the viewer registry) and, when it is
// the active session, as the active record. A changed signaling address,
// channel, join token or epoch stops the entry's signaling connection (its
// upkeep then connects with the new details). On the host, a record that
// withdraws control clears the control cell and releases held inputs; a
// record that grants control while it is withdrawn here leaves it
// withdrawn, since the host's own revoke wins until it reaches the service.
// "No active session" without an entry, "host_transport_superseded" for a
// replaced host start.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> refresh_host_session_record(
    SessionRegistry& registry, std::string session_id, std::string role, records::RemoteSession fresh,
    ReleaseAllInputs release_all_inputs);

}  // namespace kavlud::sessions
