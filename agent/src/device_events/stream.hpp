#pragma once
// The device event stream task: fetches channel credentials over REST,
// opens the channel's WebSocket, authenticates, waits for "ready", keeps the
// connection alive with pings, passes "state_changed" on as notices, renews
// the connection before the credentials expire and, after any failure,
// tries again after a back-off. Nothing here is shown or logged: every
// failure ends in a retry.

#include "api/client.hpp"
#include "common/watch.hpp"
#include "device_events/timing.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::device_events {

// What one stream task runs for. Equal when all three texts are equal.
struct DeviceEventTarget {
  std::string api_base_url;  // as resolve_api_base_url gives it
  std::string token;         // the device's bearer token
  std::string device_id;     // the id of the stored device record
  friend bool operator==(const DeviceEventTarget&, const DeviceEventTarget&) = default;
};

// The notice channel from the stream to the supervisor: a counter that each
// notice raises. The receiver learns only that it changed since it looked.
using NoticeSender = WatchSender<std::uint64_t>;
using NoticeReceiver = WatchReceiver<std::uint64_t>;

void send_notice(NoticeSender& sender);

// Held while a connection is live. Dropping it, for whatever reason the
// connection ended (the task's abort included), clears the connected flag
// and then sends a notice.
class LiveConnectionGuard {
 public:
  LiveConnectionGuard(std::shared_ptr<std::atomic<bool>> connected, NoticeSender notices);
  LiveConnectionGuard(const LiveConnectionGuard&) = delete;
  LiveConnectionGuard& operator=(const LiveConnectionGuard&) = delete;
  ~LiveConnectionGuard();

 private:
  std::shared_ptr<std::atomic<bool>> connected_;
  NoticeSender notices_;
};

// The WebSocket settings of the channel's connection.
struct WebSocketSettings {
  std::size_t max_message_bytes = 4096;
  std::size_t max_frame_bytes = 4096;
  std::size_t read_buffer_bytes = 128 * 1024;
  std::size_t write_buffer_bytes = 128 * 1024;
};

// A name look-up for the channel's host: every address the system returned,
// in its order, or its error text.
using HostLookup = std::function<boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>(
    std::string host, std::uint16_t port)>;

struct DeviceEventOptions {
  DeviceEventLimits limits;
  api::ApiLimits api_limits;
  // The three hooks below are test seams: tests set them; the program
  // leaves the defaults.
  // A uniform random 16-bit number for the jitter of pauses; empty: the
  // program's own source.
  std::function<std::uint16_t()> random;
  // Whole seconds since the Unix epoch; empty: the system clock.
  std::function<std::int64_t()> wall_seconds;
  // Empty: the operating system's resolver, once, without retries.
  HostLookup lookup;
};

// Opens the channel: host and port of `url` (80 or 443 by default), the
// host's IPv4 addresses tried in the order the look-up gave them (IPv6 ones
// skipped, an IP literal taken as it is), TLS for "wss" against the
// program's trust anchors with the host as server name, and the opening
// handshake for the URL's path and query with only the standard headers.
// Not bounded in time here; the stream bounds it. Fails with a text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<websocket::WebSocket>, std::string>>
connect_device_events(std::string_view url, const WebSocketSettings& settings, const HostLookup& lookup = {});

// The stream task. Never returns by itself; runs as a task of its own,
// started and aborted only by the supervisor. `connected` is set while a
// connection is live; every notice goes to `notices`.
[[nodiscard]] boost::asio::awaitable<void> run_device_event_stream(DeviceEventTarget target,
                                                                   std::shared_ptr<std::atomic<bool>> connected,
                                                                   NoticeSender notices,
                                                                   DeviceEventOptions options = {});

}  // namespace kavlud::device_events
