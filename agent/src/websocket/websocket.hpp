#pragma once
// The agent's WebSocket client (RFC 6455) over TCP, inside TLS for "wss".
// Used by the signaling connection and the device event stream. Beast stays
// behind this plain interface: only the two stream sources include it.
//
//   KAVLUD_CO_TRY(auto socket, co_await connect_first(endpoints, limits));
//   KAVLUD_CO_TRY(auto ws, co_await open_websocket(std::move(socket), target, limits));
//   co_await ws->write_text(R"({"type":"ping"})");
//   auto message = co_await ws->read();   // text, binary, close or end of stream
//
// Threads: a WebSocket is used from one strand (one task and the tasks it
// spawns on its own executor). At most one read and one write (write_text,
// ping or close) may be outstanding at a time; a read and a write may run
// together. Destroying the object closes the TCP connection without a close
// frame.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::websocket {

enum class Scheme : std::uint8_t { ws, wss };

// Bounds of one connection. The defaults are the WebSocket library's own,
// except for the set-up time limits, which it does not have.
struct WebSocketLimits {
  // A received message longer than this fails the read (the connection is
  // then unusable). Bounds the memory one peer can make us hold.
  std::size_t max_message_bytes = 16u << 20;
  // Outgoing messages longer than this are sent as several frames.
  std::size_t write_frame_bytes = 4096;
  // Each TCP connect attempt.
  std::chrono::milliseconds connect_timeout{15'000};
  // TLS session set-up and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{15'000};
};

// Where the opening handshake goes.
struct Endpoint {
  Scheme scheme = Scheme::wss;
  std::string host;  // server name for SNI and the certificate check
  std::uint16_t port = 443;
  bool port_written = false;  // whether the Host header names the port
  std::string target = "/";   // path and query, as sent in the request line
};

// A close frame from the peer. `code` is empty when the frame had none.
struct CloseFrame {
  std::optional<std::uint16_t> code;
  std::string reason;
};

struct Message {
  enum class Kind : std::uint8_t {
    text,    // `data` holds the text
    binary,  // `data` holds the bytes
    close,   // `close` holds the peer's frame; the connection is over
    ended,   // the stream ended without a close frame
  };
  Kind kind = Kind::text;
  std::string data;
  CloseFrame close;
};

enum class ControlFrame : std::uint8_t { ping, pong };

class WebSocket {
 public:
  WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  virtual ~WebSocket() = default;

  // The next message. Pings are answered on their own. Errors are the
  // library's text (e.g. "Connection reset by peer"). After a close, an end
  // or an error, do not read again.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Message, std::string>> read() = 0;

  // Writes one text message and waits until it is handed to the socket.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text) = 0;

  // Sends a ping frame (payload at most 125 bytes).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> ping(std::string_view payload) = 0;

  // Sends a close frame and waits for the peer's; `reason` at most 123 bytes.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> close(std::uint16_t code,
                                                                                       std::string_view reason) = 0;

  // Called, on the reading strand, for every ping and pong frame that a read
  // takes in. Replaces the previous callback.
  virtual void on_control_frame(std::function<void(ControlFrame)> callback) = 0;

  // Closes the TCP connection at once, without a close frame; outstanding
  // operations complete with an error. Call it on the connection's strand.
  virtual void abort() noexcept = 0;
};

// Connects to the addresses one after another, in order, with TCP no-delay
// on the connected socket. Fails with the error text of the last attempt, or
// "no address to connect to" for an empty list.
[[nodiscard]] boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_first(
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses, const WebSocketLimits& limits);

// Runs the TLS session (for wss: SNI, host-name check, the program's trust
// anchors; no client certificate) and the opening handshake on a connected
// socket. No subprotocol, no extra header. Fails with the library's text.
// Plain "ws" is refused unless the socket is connected to a loopback
// address: its users send their tokens in the first messages.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> open_websocket(
    boost::asio::ip::tcp::socket socket, const Endpoint& endpoint, const WebSocketLimits& limits);

}  // namespace kavlud::websocket
