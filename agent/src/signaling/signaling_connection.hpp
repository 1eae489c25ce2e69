#pragma once
// A session's signaling connection: the WebSocket to the service's
// signaling endpoint, opened by connect_signaling and then owned by its
// reader task (signaling_reader.hpp). Callers hold a SignalingConnection
// handle to send through and to stop the reader.

#include "common/async_mutex.hpp"
#include "common/channel.hpp"
#include "common/watch.hpp"
#include "dns/resolve_host.hpp"
#include "metrics/session_metrics.hpp"
#include "records/records.hpp"
#include "signaling/envelope.hpp"
#include "signaling/message_handling.hpp"
#include "signaling/session_identity.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::signaling {

// The reader's time limits; tests shorten them.
struct SignalingLimits {
  // The target re-sends "session_accept" this often until the keys exist.
  std::chrono::milliseconds resend_period{1000};
  // A "ping" envelope this often.
  std::chrono::milliseconds keepalive_period{10'000};
  // The connection counts as silent once more than `silence_limit` whole
  // `silence_unit`s passed since the last frame heard.
  std::chrono::milliseconds silence_unit{1000};
  std::chrono::milliseconds silence_limit{30'000};
  // A write fails as soon as the stream fails; the read side ends with the
  // cause (a message too large, a dead connection) a moment later. A failed
  // write waits this long for that cause, which is then what is reported.
  std::chrono::milliseconds read_cause_wait{500};
};

// Resolves a host to IPv4 socket addresses (resolve_host in the program).
using HostResolver = std::function<boost::asio::awaitable<dns::ResolveResult>(std::string host, std::uint16_t port)>;

// The environment every connection of the program shares.
struct SignalingEnvironment {
  SignalingHooks hooks;
  HostResolver resolve;
  SignalingLimits limits;
  websocket::WebSocketLimits websocket_limits{.max_message_bytes = kMaxEnvelopeBytes};
};

// The handle of one connection. Moved, never copied. Dropping it does not
// stop the reader (use stop_signaling_task).
struct SignalingConnection {
  SignalingConnection() = default;
  SignalingConnection(SignalingConnection&&) noexcept = default;
  SignalingConnection& operator=(SignalingConnection&&) noexcept = default;
  SignalingConnection(const SignalingConnection&) = delete;
  SignalingConnection& operator=(const SignalingConnection&) = delete;

  WatchSender<bool> stop;                        // true ends the reader after it drains `outgoing`
  Sender<std::string> outgoing;                  // finished envelope texts, written in order
  std::shared_ptr<std::atomic<bool>> connected;  // true while the reader runs
  std::shared_ptr<std::atomic<bool>> replaced;   // the service closed it for a newer connection
  std::uint64_t epoch = 1;
};

// The inputs of connect_signaling besides the environment.
struct SignalingRequest {
  records::RemoteSession session;
  std::string device_id;
  SessionIdentityContext identity;
  SharedKeyExchange key_state;
  std::shared_ptr<metrics::SessionMetrics> metrics;  // may be null
  std::string role;                         // "initiator" or "target"
  bool rejoin = false;                      // the initiator sends no "session_request"
};

// The WebSocket address of a session: the scheme mapped to ws/wss, host and
// port kept, path "/ws", query channel, device_id and role form-encoded.
[[nodiscard]] std::expected<std::string, std::string> build_signaling_url(std::string_view url,
                                                                          std::string_view channel_id,
                                                                          std::string_view device_id,
                                                                          std::string_view role);

// Opens the connection, authorises it, announces the role and starts the
// reader task (detached, on a strand of the calling task's executor). The
// events go to `environment.hooks.events`, which must outlive the reader.
[[nodiscard]] boost::asio::awaitable<std::expected<SignalingConnection, std::string>> connect_signaling(
    std::shared_ptr<const SignalingEnvironment> environment, SignalingRequest request);

// connect_signaling with rejoin false / true.
[[nodiscard]] boost::asio::awaitable<std::expected<SignalingConnection, std::string>> open_session_signaling(
    std::shared_ptr<const SignalingEnvironment> environment, SignalingRequest request);
[[nodiscard]] boost::asio::awaitable<std::expected<SignalingConnection, std::string>> rejoin_session_signaling(
    std::shared_ptr<const SignalingEnvironment> environment, SignalingRequest request);

// Pushes a finished envelope text; "Signaling channel closed" once the
// reader has ended. Never waits.
[[nodiscard]] std::expected<void, std::string> queue_signaling_envelope(SignalingConnection& connection,
                                                                        std::string text);

// Builds the envelope with the connection's epoch and queues it.
[[nodiscard]] std::expected<void, std::string> envelope_to_text(SignalingConnection& connection,
                                                                std::string_view session_id,
                                                                std::string_view device_id, std::string_view type,
                                                                const nlohmann::json& payload);

// Sets the stop value and drops the handle. Never waits.
void stop_signaling_task(SignalingConnection connection);

// The application-wide signaling slot, for sessions without a registry
// entry to keep their connection in.
struct SignalingSlot {
  AsyncMutex mutex;
  std::optional<SignalingConnection> connection;  // guarded by `mutex`
};

// Takes the slot's connection out and stops it; no close frame, no wait for
// the reader.
[[nodiscard]] boost::asio::awaitable<void> disconnect_signaling(SignalingSlot& slot);

// Queues an envelope on the slot's connection: "Signaling is not connected"
// when the slot is empty, "Signaling channel closed" when its reader ended.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_signaling_envelope(
    SignalingSlot& slot, std::string_view session_id, std::string_view device_id, std::string_view type,
    nlohmann::json payload);

// The program's resolver: resolve_host on `runtime`'s blocking pool.
[[nodiscard]] HostResolver system_host_resolver(Runtime& runtime);

}  // namespace kavlud::signaling
