#pragma once
// The back end's reaction to one received envelope: it starts sessions
// ("session_request", "session_accept"), runs the signed key exchange
// ("session_keys", "session_keys_ack"), turns agreed parallel-transport
// messages into a back-end event and hands everything else to the front end
// as "signaling-message". Runs inside the connection's reader, one envelope
// at a time; never waits.

#include "common/app_events.hpp"
#include "common/channel.hpp"
#include "metrics/session_metrics.hpp"
#include "signaling/envelope.hpp"
#include "signaling/session_identity.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavlud::signaling {

// What the other subsystems give the signaling code. Empty slots do nothing.
struct SignalingHooks {
  std::shared_ptr<AppEvents> events;
  // Holds the host's capture until the SAS is covered on screen.
  std::function<void()> arm_sas_capture_mask;
};

// Everything one call works with; all of it belongs to the reader.
struct MessageContext {
  std::string_view role;        // "initiator" or "target"
  std::string_view session_id;  // the connection's
  std::string_view device_id;   // this device's
  std::uint64_t epoch = 1;
  Sender<std::string>* outgoing = nullptr;
  KeyExchange* key_exchange = nullptr;
  const SessionIdentityContext* identity = nullptr;
  metrics::SessionMetrics* metrics = nullptr;  // may be null
  const SignalingHooks* hooks = nullptr;
};

// Acts on one envelope of the connection's epoch. An error ends the
// connection (the reader reports it as a security error).
[[nodiscard]] std::expected<void, std::string> handle_signaling_message(const MessageContext& context,
                                                                        const Envelope& envelope);

// Queues this side's signed "session_keys" (creating the ephemeral key the
// first time).
[[nodiscard]] std::expected<void, std::string> send_session_keys(const MessageContext& context);

// Queues the initiator's signed "session_keys_ack" of `acknowledged_key`.
[[nodiscard]] std::expected<void, std::string> send_session_keys_ack(const MessageContext& context,
                                                                     std::string_view local_public_key,
                                                                     std::string_view acknowledged_key);

// The target's check of a "session_keys_ack" from `sender_device_id`.
[[nodiscard]] std::expected<void, std::string> handle_session_keys_ack(const MessageContext& context,
                                                                       std::string_view sender_device_id,
                                                                       const nlohmann::json& payload);

// Queues an envelope of the connection on `outgoing`; "Signaling channel
// closed" when the reader has ended.
[[nodiscard]] std::expected<void, std::string> queue_envelope(Sender<std::string>& outgoing, std::string_view type,
                                                              std::string_view session_id, std::string_view device_id,
                                                              const nlohmann::json& payload, std::uint64_t epoch);

}  // namespace kavlud::signaling
