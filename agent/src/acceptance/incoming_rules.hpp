#pragma once
// What the incoming check does with each session the service lists for this
// device, as pure functions of what it has read: the list in its order, the
// unattended hash that applies, the decision per session, and the payloads
// of the events it sends to the main window.

#include "common/runtime.hpp"
#include "common/user_files.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string_view>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::acceptance {

// The response's `sessions` in their order, then its `session` when that is
// not listed already.
[[nodiscard]] std::vector<records::RemoteSession> incoming_list(const records::IncomingSessionResponse& response);

// The service's unattended hash for `session`: its own entry, else the
// response's hash when it is the response's primary session, else none.
[[nodiscard]] std::optional<std::string> unattended_hash_for(const records::IncomingSessionResponse& response,
                                                             const records::RemoteSession& session);

// Everything the decision for one session depends on.
struct IncomingFacts {
  bool held = false;        // the host registry holds the session
  bool superseded = false;  // ... and its entry is marked superseded
  bool active = false;      // it is the active session
  std::string status;
  // This device accepted the session before, from the same initiator.
  bool accepted_before = false;
  std::optional<std::string> unattended_hash;
};

enum class IncomingAction {
  nothing,
  announce_brokered,  // "brokered-host-session"
  rejoin,             // live at the service, accepted here before: join again
  prompt,             // "incoming-session", and the main window shown
  accept_unattended,  // check the unattended hash, then accept
};

[[nodiscard]] IncomingAction decide_incoming(const IncomingFacts& facts);

// The "incoming-session" payload: session_id, initiator, unattended, and the
// pairing code when the response has one.
[[nodiscard]] nlohmann::ordered_json incoming_session_event(const records::RemoteSession& session,
                                                            const std::optional<std::string>& pairing_code);
// The "incoming-session-cleared" payload for one session; JSON null closes
// the prompt whatever it shows.
[[nodiscard]] nlohmann::json incoming_cleared_event(const std::optional<std::string>& session_id);
// The "brokered-host-session" payload.
[[nodiscard]] nlohmann::ordered_json brokered_host_session_event(const records::RemoteSession& session);

inline constexpr std::string_view kAcceptedSessionsFile = "accepted-sessions.json";
// The file keeps the newest this many sessions.
inline constexpr std::size_t kAcceptedSessionsKept = 64;

// The sessions this device accepted, each with the device that asked for
// it. Only these are joined again without a prompt. With a folder they are
// also kept in its "accepted-sessions.json", shared by the desktop process
// and the host worker it starts for a session, so a worker (or a restarted
// program) knows what this device accepted before.
class AcceptedSessions {
 public:
  // In memory only.
  AcceptedSessions() = default;
  // Also kept in `folder` (none: in memory only), whose file is read and
  // written on `runtime`'s blocking threads, never on the caller's.
  AcceptedSessions(std::optional<UserFiles> folder, Runtime& runtime);

  // Remembers the session; a failed write is logged and the session stays
  // remembered in memory. The file holds it once this has finished.
  [[nodiscard]] boost::asio::awaitable<void> remember(records::RemoteSession session);
  [[nodiscard]] boost::asio::awaitable<bool> accepted_before(records::RemoteSession session) const;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> initiators;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<UserFiles> folder_;
  Runtime* runtime_ = nullptr;
};

// The file's list, oldest first: [session id, initiator device id] pairs.
// A damaged file reads as an error.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_accepted_sessions(
    std::string_view text);
[[nodiscard]] std::string write_accepted_sessions(const std::vector<std::pair<std::string, std::string>>& sessions);

}  // namespace kavlud::acceptance
