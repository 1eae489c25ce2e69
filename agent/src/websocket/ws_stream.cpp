// The plain WebSocket stream (scheme "ws").

#include "websocket/stream_impl.hpp"
#include "websocket/stream_sources.hpp"

namespace kavlud::websocket::detail {
namespace {

class PlainWebSocket final : public BeastWebSocket<beast::tcp_stream> {
 public:
  explicit PlainWebSocket(asio::ip::tcp::socket socket) : BeastWebSocket(std::move(socket)) {}

  asio::awaitable<std::expected<void, std::string>> start(const Endpoint& endpoint, const WebSocketLimits& limits) {
    apply_limits(limits);
    beast::get_lowest_layer(ws_).expires_after(limits.handshake_timeout);
    co_return co_await upgrade(endpoint);
  }
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> open_plain_websocket(
    asio::ip::tcp::socket socket, const Endpoint& endpoint, const WebSocketLimits& limits) {
  auto ws = std::make_unique<PlainWebSocket>(std::move(socket));
  auto started = co_await ws->start(endpoint, limits);
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace kavlud::websocket::detail
