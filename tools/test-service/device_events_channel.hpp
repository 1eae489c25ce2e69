#pragma once
// The service's device event channel, "/api/devices/events/ws": a WebSocket
// that a device opens with the credentials of GET /api/devices/events,
// authenticates with its first text frame, is greeted with "ready", gets a
// "pong" for every "ping" and a "state_changed" whenever a test says the
// device has news. Tests script the greeting, silences, refusals and drops,
// and push any frame they like. No Beast here: the two WebSocket sources
// (device_events_ws.cpp, device_events_wss.cpp) drive connections through
// post functions and report what arrives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::test_service {

// What a connection is told to do; carried out on the service's own thread.
struct DeviceEventCommand {
  enum class Kind {
    text,    // a text message holding `data`
    binary,  // a binary message holding `data`
    ping,    // a WebSocket ping frame with payload `data`
    pong,    // a WebSocket pong frame with payload `data`
    close,   // a close frame (code 1000), then the end of the connection
    drop,    // the end of the TCP connection without a close frame
  };
  Kind kind = Kind::text;
  std::string data;
  // Carried out this long after it was given (0: at once, in order).
  std::chrono::milliseconds delay{0};
};

// One connection as tests see it.
struct DeviceEventConnection {
  std::uint64_t id = 0;
  std::string target;                     // path and query of the upgrade request
  std::string device_id;                  // the query's "device_id", form-decoded
  std::vector<std::string> header_names;  // of the upgrade request, lower-cased
  std::optional<std::string> auth_frame;  // the first text message
  bool authenticated = false;
  std::size_t pings = 0;                // {"v":1,"type":"ping"} texts received
  std::vector<std::string> other_texts;  // any other text after the auth frame
  std::size_t binary_messages = 0;
  std::chrono::steady_clock::time_point opened_at{};
  std::optional<std::chrono::steady_clock::time_point> closed_at;
};

struct DeviceEventBehaviour {
  enum class Greeting {
    ready,   // {"v":1,"type":"ready"}
    silent,  // nothing at all
    custom,  // `custom_greeting` instead
  };
  Greeting greeting = Greeting::ready;
  std::string custom_greeting;
  // {"v":1,"type":"pong"} for every {"v":1,"type":"ping"}.
  bool answer_pings = true;
  // When false, upgrade requests are answered as plain requests (a 401, or
  // what a script of GET "/api/devices/events/ws" says).
  bool accept_upgrades = true;
  // Each connection is dropped (no close frame) this long after its greeting;
  // 0 keeps it.
  std::chrono::milliseconds drop_after_greeting{0};
};

class DeviceEventChannel {
 public:
  // Whether `token` is a channel token the service handed out for that device.
  using TokenCheck = std::function<bool(const std::string& device_id, const std::string& token)>;
  using Post = std::function<void(DeviceEventCommand)>;

  explicit DeviceEventChannel(TokenCheck check) : check_(std::move(check)) {}

  void set_behaviour(DeviceEventBehaviour behaviour);
  [[nodiscard]] DeviceEventBehaviour behaviour() const;

  // ---- For the WebSocket sources ----

  // A new accepted connection; returns its id. `post` must be thread-safe and
  // ignore commands once the connection has ended.
  std::uint64_t attach(std::string target, std::vector<std::string> header_names, Post post);
  void on_text(std::uint64_t id, const std::string& text);
  void on_binary(std::uint64_t id);
  void detach(std::uint64_t id);

  // ---- Controls for tests ----

  // A {"v":1,"type":"state_changed"} to every authenticated open connection
  // of that device; returns how many it reached.
  std::size_t notify(const std::string& device_id);
  // `command` to every authenticated open connection.
  std::size_t send_to_all(const DeviceEventCommand& command);
  // Ends every open connection without a close frame.
  std::size_t drop_all();

  // Every connection so far, in the order they opened.
  [[nodiscard]] std::vector<DeviceEventConnection> connections() const;
  // Open connections that passed authentication.
  [[nodiscard]] std::size_t live() const;

 private:
  struct Entry {
    DeviceEventConnection record;
    Post post;
  };
  Entry* find(std::uint64_t id);

  TokenCheck check_;
  mutable std::mutex mutex_;
  DeviceEventBehaviour behaviour_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kavlud::test_service
