#pragma once
// The parallel-transport messages that travel inside "connected" signaling
// envelopes, and the checks on what a peer offers to be dialled. Pure
// functions over JSON and text; any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::parallel_transport {

inline constexpr std::string_view kMessageKey = "parallel_transport_v1";
inline constexpr std::string_view kPhaseOffer = "offer";
inline constexpr std::string_view kPhaseSelect = "select";
inline constexpr std::string_view kPhaseAck = "ack";
inline constexpr std::string_view kModeLan = "p2p";
inline constexpr std::string_view kModeRelay = "relay";
// The signaling message type that carries them.
inline constexpr std::string_view kConnectedMessage = "connected";

// A copy of `offer_payload` with {"id", "phase", "mode"} under
// "parallel_transport_v1" (replacing an earlier value); "mode" is null
// without a mode. A payload that is not an object is taken as {}.
[[nodiscard]] nlohmann::json build_parallel_message(const nlohmann::json& offer_payload, std::string_view id,
                                                    std::string_view phase, std::optional<std::string_view> mode,
                                                    std::optional<std::string_view> hold = std::nullopt);

// What a received "parallel-transport-message" event says.
struct ParallelMessage {
  std::string session_id;
  std::string id;
  std::string phase;                  // empty when not a text
  std::optional<std::string> mode;    // only when a text
  std::vector<std::string> addresses;  // the text elements of the top-level "addresses"
  std::optional<std::uint16_t> port;  // the top-level "port" when an integer 1..65535
  // An offer's "hold": "permission" while the host's capture waits for its
  // user's answer in the desktop's sharing dialog.
  std::optional<std::string> hold;
};

// Nothing unless the event's "session_id" is a text and its
// payload's "parallel_transport_v1" object has a text "id".
[[nodiscard]] std::optional<ParallelMessage> read_parallel_message(const nlohmann::json& event);

// Addresses of a peer's offer that may be dialled: dotted-quad IPv4 literals
// (no name is ever looked up) in the private (10/8, 172.16/12, 192.168/16),
// link-local (169.254/16) or loopback (127/8) ranges, in their order, at
// most `limit`. `skipped` counts the others.
[[nodiscard]] std::vector<std::string> dialable_lan_addresses(const std::vector<std::string>& offered,
                                                              std::size_t limit, std::size_t* skipped = nullptr);

// Whether `text` is a dotted-quad IPv4 literal in one of those ranges.
[[nodiscard]] bool is_dialable_lan_address(std::string_view text);

// What a host offers for direct lanes.
struct LanOffer {
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // never empty
};

// {"port": port, "addresses": [...]}, in that order.
[[nodiscard]] nlohmann::ordered_json lan_offer_payload(const LanOffer& offer);

}  // namespace kavlud::parallel_transport
