#pragma once
// What the device event channel carries: the channel credentials that GET
// /api/devices/events answers, the messages the service sends on the
// channel, and the two frames the agent sends. Readers are strict (the
// shared JSON reader) and bounded before they parse.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavlud::device_events {

// The answer of GET /api/devices/events. Read only.
struct Credentials {
  std::uint32_t version = 0;  // channel protocol version; only 1 is used
  std::string device_id;      // must be the stream's own device id
  std::string url;            // the channel's "ws" or "wss" URL
  std::string token;          // sent once, in the auth frame; never logged
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch (UTC)
};

// One message of the channel.
struct Event {
  std::uint32_t v = 0;
  std::string type;
};

// Credentials answers longer than this are refused before they are parsed.
inline constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;
// The largest message (and frame) the channel accepts from the service.
inline constexpr std::size_t kMaxEventBytes = 4096;

// Reads an answer body as Credentials: all five fields required, unknown keys
// skipped, the array form accepted. Errors name "struct Credentials".
[[nodiscard]] std::expected<Credentials, std::string> read_credentials(std::string_view body);

// Reads one text message as an Event. Errors name "struct Event".
[[nodiscard]] std::expected<Event, std::string> read_event(std::string_view text);

// What a text message from the service means to the stream.
enum class ServiceMessage : std::uint8_t {
  ready,          // {"v":1,"type":"ready"}
  pong,           // {"v":1,"type":"pong"}
  state_changed,  // {"v":1,"type":"state_changed"}
  unexpected,     // anything else: unreadable, another version or type
};
[[nodiscard]] ServiceMessage classify_message(std::string_view text);

// {"token":<token>,"type":"auth"}, compact, the token as a JSON string.
[[nodiscard]] std::string auth_frame(std::string_view token);

// The fixed ping frame.
inline constexpr std::string_view kPingFrame = R"({"v":1,"type":"ping"})";

}  // namespace kavlud::device_events
