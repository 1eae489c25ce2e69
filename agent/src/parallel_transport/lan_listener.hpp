#pragma once
// The host's LAN listener of one host session outside the parallel
// transport: the front end's start_p2p_listener / stop_p2p_listener_cmd and
// the host transport start after an accepted session. The host registry,
// the application-wide relay and the LAN host task belong to other areas and
// come in through LanListenerSessions.

#include "records/records.hpp"
#include "common/channel.hpp"
#include "parallel_transport/lan_accept.hpp"
#include "parallel_transport/messages.hpp"
#include "transport/direct_lanes.hpp"
#include "transport/lane_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::parallel_transport {

inline constexpr std::string_view kLanSkipped = "Public relay is already active: LAN P2P skipped";

// What decides whether a LAN listener may start while a relay carries, or is
// about to carry, the host's session.
struct LanSkipInputs {
  bool relay_start_pending = false;  // P: the entry's relay start is under way
  bool bridge_running = false;       // C: the entry's installed bridge runs
  bool single_session = false;       // S: fewer than 2 host sessions
  bool app_bridge_running = false;   // A: the application-wide bridge runs
  bool host_relay_active = false;    // H: the application-wide host-relay flag
};

// P, or C, or (S and (H or A)).
[[nodiscard]] bool lan_listener_skipped(const LanSkipInputs& inputs) noexcept;

class LanListenerSessions {
 public:
  LanListenerSessions() = default;
  LanListenerSessions(const LanListenerSessions&) = delete;
  LanListenerSessions& operator=(const LanListenerSessions&) = delete;
  virtual ~LanListenerSessions() = default;

  // A copy of the host entry's session record; none without an entry.
  virtual boost::asio::awaitable<std::optional<records::RemoteSession>> host_session_record(const std::string& session_id) = 0;
  // P, C and S from the host registry, A under the application-wide bridge
  // lock, and H; each lock taken on its own.
  virtual boost::asio::awaitable<LanSkipInputs> skip_inputs(const std::string& session_id) = 0;
  // begin_connection_metrics with the role: the session's metrics, or the
  // application-wide ones without a session ID.
  virtual boost::asio::awaitable<void> begin_connection_metrics(const std::optional<std::string>& session_id,
                                                                std::string role) = 0;
  // The application-wide reset for a new LAN connection: stop_relay_bridge,
  // the capture pacing values back to their start, the wake counter reset.
  virtual boost::asio::awaitable<void> reset_application_relay() = 0;
  // Stores the stop as the entry's pending listener stop (a stop held before
  // is dropped, which fires it); without an entry the stop comes back.
  virtual boost::asio::awaitable<std::optional<transport::P2pListenerStop>> install_listener_stop(const std::string& session_id,
                                                                                       transport::P2pListenerStop stop) = 0;
  // Takes the pending listener stops out of the session's entry, or out of
  // every host entry without an ID.
  virtual boost::asio::awaitable<std::vector<transport::P2pListenerStop>> take_p2p_listener_stops(
      const std::optional<std::string>& session_id) = 0;
  // run_lan_p2p_host_task of session acceptance, not awaited.
  virtual void spawn_lan_host_task(std::string session_id, Receiver<transport::AcceptedLane> lanes, std::uint64_t owner_token) = 0;
};

struct LanListenerContext {
  boost::asio::any_io_executor executor;
  std::shared_ptr<LanListenerSessions> sessions;
  transport::LaneLimits lane_limits{};
  LanAdmissionLimits admission{};
  // Replaces the route probe for the advertised address (tests).
  std::optional<std::vector<std::string>> advertised_addresses{};
};

// The fallback relay's session_id when the record names one, else its id.
[[nodiscard]] std::string listener_lane_session_id(const records::RemoteSession& record);

// Errors: "No active session", the skip text, the listener's own texts,
// "Session ended before P2P listener startup". No listener is left running
// after an error, and a skipped start records no connection start.
[[nodiscard]] boost::asio::awaitable<std::expected<LanOffer, std::string>> start_lan_p2p_listener(
    const LanListenerContext& context, std::string session_id);

// Fires the session's pending listener stop, or every host session's.
boost::asio::awaitable<void> stop_lan_p2p_listener(const LanListenerContext& context,
                                                   std::optional<std::string> session_id);

// Command bodies: {"port", "addresses"} in that order, and null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> start_p2p_listener(
    LanListenerContext context, std::string session_id);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> stop_p2p_listener_cmd(
    LanListenerContext context, std::optional<std::string> session_id);

}  // namespace kavlud::parallel_transport
