#pragma once
// The two stream sources' entry points, each defined in its own file.

#include "websocket/websocket.hpp"

namespace kavlud::websocket::detail {

[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> open_plain_websocket(
    boost::asio::ip::tcp::socket socket, const Endpoint& endpoint, const WebSocketLimits& limits);
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> open_tls_websocket(
    boost::asio::ip::tcp::socket socket, const Endpoint& endpoint, const WebSocketLimits& limits);

}  // namespace kavlud::websocket::detail
