#pragma once
// Turning a session id (or none: the active session) into what a caller
// needs: the record with this device's role, the signaling connection to
// send on, the cipher and bridge slot, the file lanes, the metrics, and the
// key readiness and SAS for the page. Each lookup visits the registry parts
// in a fixed order, one lock at a time, and falls back to the
// application-wide parts when no entry matches.
//
// The functions marked "never waits" only try the registry locks: a busy
// part counts as empty. They are safe on the GTK thread.

#include "session_registry/session_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kavlud::parallel_transport {
class ParallelSetupRegistry;
}

namespace kavlud::sessions {

inline constexpr std::string_view kSessionNotFound = "Session not found";
inline constexpr std::string_view kKeysNotReady = "Session encryption keys are not ready";

struct SessionWithRoleCopy {
  records::RemoteSession session;
  std::string role;  // "target" or "initiator"
};

// Host entry, then viewer entry, then the active record when its id matches
// and a role is stored; "Session not found".
[[nodiscard]] boost::asio::awaitable<std::expected<SessionWithRoleCopy, std::string>> find_session_with_role(
    SessionRegistry& registry, std::string session_id);

// The file lanes of the given or active session: the viewer entry's for the
// role "initiator" exactly, the host entry's for any other role; no fallback.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<transport::FileLaneTable>> resolve_file_lanes(
    SessionRegistry& registry, std::optional<std::string> session_id, std::string role);

// The host entry's bridge slot, else the application-wide host slot.
[[nodiscard]] boost::asio::awaitable<transport::RelayHandle> resolve_host_runtime(
    SessionRegistry& registry, std::optional<std::string> session_id);
// The viewer entry's bridge slot, else the application-wide viewer slot.
[[nodiscard]] boost::asio::awaitable<transport::RelayHandle> resolve_relay_handle(
    SessionRegistry& registry, std::optional<std::string> session_id);

// The metrics pair of the given session (host entry, then viewer entry),
// else the application-wide pair; no fallback to the active id.
[[nodiscard]] boost::asio::awaitable<MetricsPair> resolve_session_view_state(SessionRegistry& registry,
                                                                            std::optional<std::string> session_id);

// How resolve_session_lanes treats a given session whose keys are missing.
enum class BorrowCipher {
  // Only that session's own keys: "Session encryption keys are not ready"
  // otherwise, so a frame is never sealed with another session's cipher.
  never,
  // The active host session's, then any host session's, then the
  // application-wide cipher (callers that name no session).
  when_no_session_given,
};

// (cipher, bridge slot) for the file and clipboard senders. With a session id
// only that session's host entry, viewer entry or selected parallel lane
// answers; without one the active host session, then any host session with
// keys, then the application-wide cipher with the application-wide host slot.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionLanes, std::string>> resolve_session_lanes(
    SessionRegistry& registry, const parallel_transport::ParallelSetupRegistry* setups,
    std::optional<std::string> session_id);

// The session cipher: the parallel setup's selected lane, the host entry,
// the viewer entry, then the application-wide key state. Never waits.
[[nodiscard]] std::expected<std::shared_ptr<core::RelayCipher>, std::string> lookup_session_keys(
    SessionRegistry& registry, const parallel_transport::ParallelSetupRegistry* setups,
    std::optional<std::string> session_id);

// Queues a signaling envelope on the first connection found: host entry,
// viewer entry, application-wide. "Signaling channel closed", "Signaling is
// not connected".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_session_signal(
    SessionRegistry& registry, std::string session_id, std::string device_id, std::string type,
    nlohmann::json payload);

// The two commands. Never wait.
[[nodiscard]] bool is_session_crypto_ready(SessionRegistry& registry, const std::optional<std::string>& session_id);
[[nodiscard]] std::optional<std::string> get_session_sas(SessionRegistry& registry);

// The wake notifier operations (of the capture signals).
using video::bump_wake_counter;
using video::reset_wake_counter;

// Two fresh shared cells: a flag (false) and a 32-bit word (0).
struct SharedFlagPair {
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<std::atomic<std::uint32_t>> word;
};
[[nodiscard]] SharedFlagPair new_shared_flag_pair();

}  // namespace kavlud::sessions
