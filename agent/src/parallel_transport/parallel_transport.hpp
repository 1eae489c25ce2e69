#pragma once
// The parallel transport of a session: after the key exchange both peers
// race a direct LAN lane against the relay and agree on one over signaling.
// The host ("target") offers and commits, the viewer ("initiator") probes
// both candidates until one shows a frame, selects it and activates it.
//
// Every function here runs on the application's runtime. Tasks hold the
// context and the setup by shared handle; a setup's tasks end once it is
// finished (removed from the registry, timed out, or its session ended).

#include "common/app_events.hpp"
#include "common/runtime.hpp"
#include "parallel_transport/lan_accept.hpp"
#include "parallel_transport/limits.hpp"
#include "parallel_transport/services.hpp"
#include "parallel_transport/setup.hpp"
#include "transport/lane_limits.hpp"
#include "transport/lane_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::parallel_transport {

inline constexpr std::string_view kSelectionFailed = "Could not select a connection transport.";

struct ParallelContext {
  Runtime& runtime;
  std::shared_ptr<AppEvents> events;
  std::shared_ptr<ParallelServices> services;
  std::shared_ptr<ParallelSetupRegistry> registry;
  ParallelLimits limits{};
  // The limits of the lanes started once a transport is chosen.
  transport::LaneLimits lane_limits{};
  // How the LAN listener admits connections.
  LanAdmissionLimits admission{};
  // Replaces the route probe for the advertised LAN address (tests).
  std::optional<std::vector<std::string>> advertised_addresses{};
};
using ContextPtr = std::shared_ptr<const ParallelContext>;

// ---- setup ----

// True when a setup exists for the session afterwards (made now or
// earlier), false when the transport is not agreed (or still unknown after
// the agreement wait). Errors: "Connection already ended", "Session not
// found", "Session already ended", "Session encryption keys are not ready",
// "Device is not registered", or the lane cipher's text.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> begin_parallel_transport(
    ContextPtr context, std::string session_id);

// Command body of start_parallel_transport {sessionId}: true or false.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> start_parallel_transport(
    ContextPtr context, std::string session_id);

// The parallel-transport half of the "session-crypto-ready" listener: a
// replaced peer key removes the session's setup (every setup without a
// session ID); an agreed transport starts a setup, logging its error.
void on_session_crypto_ready(const ContextPtr& context, const nlohmann::json& payload);

// Listener of "parallel-transport-message": one task per event. A payload
// given as text is parsed first; text that is not JSON is ignored.
void on_parallel_transport_message(const ContextPtr& context, const nlohmann::json& payload);

// ---- negotiation ----

// Sends the phase (with the mode, or null, and an offer's hold) built on
// the setup's offer payload: "No transport offer received" before an ID is
// known, or the signaling send's error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_parallel_transport_message(
    ContextPtr context, SetupPtr setup, std::string phase, std::optional<std::string> mode,
    std::optional<std::string> hold = std::nullopt);

// Acts on one received message event; never replies to a message it does
// not take.
boost::asio::awaitable<void> handle_parallel_transport_message(ContextPtr context, nlohmann::json event);

// The driver: every period, offers (host) or selects (viewer), and gives
// the setup up when no choice is made within the selection limit, counted
// from when selection is allowed.
boost::asio::awaitable<void> drive_parallel_setup(ContextPtr context, SetupPtr setup);

// ---- viewer ----

// Starts the candidate's task on the blocking pool and stores its handle.
// `addresses` are the host's offered (already filtered) addresses.
void spawn_candidate_setup(const ContextPtr& context, const SetupPtr& setup, const CandidatePtr& candidate,
                           std::vector<std::string> addresses);

// Promotes the acknowledged candidate (viewer).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> activate_selected_transport(
    ContextPtr context, SetupPtr setup, CandidatePtr candidate);

// ---- host ----

// The host's LAN candidate task; it starts the relay candidate's task too.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_lan_candidate(ContextPtr context,
                                                                                       SetupPtr setup);
// The host's relay candidate task.
boost::asio::awaitable<void> session_transport_task(ContextPtr context, SetupPtr setup);
// The host transport on a candidate's paired control lane.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> start_host_candidate_transport(
    ContextPtr context, SetupPtr setup, CandidatePtr candidate, transport::OpenedLane lane);

// The host's capture for a setup (started once per setup).
boost::asio::awaitable<void> start_setup_capture(ContextPtr context, SetupPtr setup);
// The host's relay video and file lanes after committing the relay candidate.
boost::asio::awaitable<void> start_session_lanes(ContextPtr context, SetupPtr setup, CandidatePtr relay_candidate,
                                                 StopReceiver stop);

// A random version-4 UUID, hyphenated, lower case.
[[nodiscard]] std::string new_setup_id();

}  // namespace kavlud::parallel_transport
