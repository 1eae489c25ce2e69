#pragma once
// The WebSocket URL of the device event channel, built from the credentials.

#include "device_events/messages.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavlud::device_events {

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string form_encode(std::string_view text);

// The credentials' URL parsed as an absolute URL (scheme and host
// lower-cased, a default port dropped), which must be "ws" or "wss", have a
// host and carry no user name or password; its query is replaced by the one
// pair "device_id=<form-encoded device id>". Nothing when it is unusable; the
// caller only retries.
[[nodiscard]] std::optional<std::string> device_events_url(const Credentials& credentials);

}  // namespace kavlud::device_events
