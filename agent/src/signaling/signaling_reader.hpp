#pragma once
// The reader task of one signaling connection: the only code that reads
// the socket and, after the connect, the only code that writes it. It hands
// every envelope of its epoch to handle_signaling_message, writes the queued
// texts, pings every 10 s, re-sends the target's "session_accept" every
// second until the keys exist, detects 30 s of silence, and reports how the
// connection ended as "signaling-error" or "signaling-closed".

#include "signaling/signaling_connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::signaling {

// Everything connect_signaling hands over.
struct ReaderInputs {
  std::shared_ptr<const SignalingEnvironment> environment;
  std::shared_ptr<websocket::WebSocket> socket;
  Receiver<std::string> outgoing_rx;
  Sender<std::string> outgoing_tx;  // for the message handling's answers
  WatchReceiver<bool> stop;
  std::chrono::steady_clock::time_point first_resend;
  std::string session_id;
  std::string device_id;
  std::string role;
  std::uint64_t epoch = 1;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> replaced;
  SessionIdentityContext identity;
  SharedKeyExchange key_state;
  std::shared_ptr<metrics::SessionMetrics> metrics;
};

// Runs until the connection ends; every outcome is reported through the
// events and the two flags.
[[nodiscard]] boost::asio::awaitable<void> run_signaling_reader(ReaderInputs inputs);

// True only for code 1000 with the reason "connection replaced" (white space
// around it ignored).
[[nodiscard]] bool is_connection_replaced(const std::optional<websocket::CloseFrame>& frame);

// The "signaling-closed" payload of a close frame.
[[nodiscard]] nlohmann::json describe_signaling_close(std::string_view session_id,
                                                      const std::optional<websocket::CloseFrame>& frame);

}  // namespace kavlud::signaling
