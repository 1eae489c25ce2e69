#pragma once
// The rules of the viewer's connect flow that need no service and no lock of
// their own: typed IDs and one-time passwords, the duplicate-target tests,
// the peer classification of a session record, and the JSON answers.

#include "records/records.hpp"
#include "session_registry/session_registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::sessions {

inline constexpr std::string_view kDuplicateConnection = "There is already an active connection to this Kavlud ID.";

// The ASCII digits of `text` when there are exactly 9 of them; otherwise
// "The Kavlud ID must contain 9 digits.".
[[nodiscard]] std::expected<std::string, std::string> validate_kavlud_id(std::string_view text);
// The same with 6 digits: "The one-time password must contain 6 digits.".
[[nodiscard]] std::expected<std::string, std::string> validate_one_time_password(std::string_view text);

// The target peer's Kavlud ID reduced to 9 digits, or none.
[[nodiscard]] std::optional<std::string> session_peer_id_digits(const records::RemoteSession& session);
// Some viewer entry's target ID equals `digits`. The caller holds the lock.
[[nodiscard]] bool has_connection_to_target(const ViewerRegistry& viewers, std::string_view digits);
// Another viewer entry has the same target device or the same target ID.
[[nodiscard]] std::optional<std::string> check_duplicate_connection(const ViewerRegistry& viewers,
                                                                    const records::RemoteSession& session);

// Whether both sides show the SAS. Only the service's own record decides:
// the peer's name, host name and platform are labels the peer picks itself
// and never switch the SAS off.
[[nodiscard]] bool session_requires_sas(const records::RemoteSession& session);
// Whether the target is a desktop that can take the parallel transport.
[[nodiscard]] bool is_native_capable_peer(const records::RemoteSession& session);
[[nodiscard]] bool is_web_or_mobile_initiator(const records::RemoteSession& session);
[[nodiscard]] bool peer_runs_windows_or_macos(const records::RemoteSession& session);

// The parallel-transport classification of the peer for `role`.
struct PeerKind {
  std::uint8_t capable = 0;
  std::uint8_t state = 1;  // 0 undecided, 1 off, 2 on
  friend bool operator==(const PeerKind&, const PeerKind&) = default;
};
enum class HandOff : bool { no, yes };
[[nodiscard]] PeerKind peer_is_native_desktop(const records::RemoteSession& session, std::string_view role,
                                              HandOff hand_off);

// {"status","connection_mode","target_acknowledged","target_accepted",
// "end_reason","started_at"} of the record, nulls for absent values.
[[nodiscard]] nlohmann::ordered_json connect_status_json(const records::RemoteSession& session);
// {"session": the record, "role": role}.
[[nodiscard]] nlohmann::ordered_json session_role_to_json(const records::RemoteSession& session,
                                                          std::string_view role);

}  // namespace kavlud::sessions
