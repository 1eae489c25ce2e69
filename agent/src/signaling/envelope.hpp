#pragma once
// The signaling envelope: one JSON object per WebSocket text frame,
// {"device_id","epoch","payload","session_id","type","v"}, written compact
// with the keys in ascending byte order.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::signaling {

// Texts longer than this are not envelopes, and the signaling WebSocket
// refuses longer messages before any byte of them is parsed. The largest
// message the sessions exchange (a key message or the LAN candidate list) is
// a few kilobytes; the bound leaves ample room and keeps a relayed
// participant from making us hold and parse megabytes per message.
inline constexpr std::size_t kMaxEnvelopeBytes = 256u << 10;

// The message types the back end produces or consumes itself.
namespace message_type {
inline constexpr std::string_view session_request = "session_request";
inline constexpr std::string_view session_accept = "session_accept";
inline constexpr std::string_view session_reject = "session_reject";
inline constexpr std::string_view session_keys = "session_keys";
inline constexpr std::string_view session_keys_ack = "session_keys_ack";
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view pong = "pong";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view hangup = "hangup";
}  // namespace message_type

// One envelope as read from a frame. `v` and unknown keys are not kept.
struct Envelope {
  std::string type;
  std::optional<std::string> session_id;  // absent or null in the text
  std::string device_id;
  std::optional<nlohmann::json> payload;  // absent or null in the text
  std::uint64_t epoch = 1;                // absent in the text: 1
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The six-key object with v = 1. A null payload stays null. Cannot fail.
[[nodiscard]] nlohmann::json build_signaling_envelope(std::string_view type, std::string_view session_id,
                                                      std::string_view device_id, const nlohmann::json& payload,
                                                      std::uint64_t epoch);

// The envelope's wire text: compact, keys sorted (nested objects too).
[[nodiscard]] std::string signaling_envelope_text(std::string_view type, std::string_view session_id,
                                                  std::string_view device_id, const nlohmann::json& payload,
                                                  std::uint64_t epoch);

// Reads one frame's text. Fails (with the reason, for diagnostics only) on
// anything but one JSON object, a repeated type, session_id, device_id,
// payload or epoch key, a missing or non-string type or device_id, a
// session_id that is neither a string nor null, and an epoch that is not an
// unsigned 64-bit integer.
[[nodiscard]] std::expected<Envelope, std::string> parse_signaling_envelope(std::string_view text);

}  // namespace kavlud::signaling
