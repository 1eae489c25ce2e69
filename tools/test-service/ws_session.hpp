#pragma once
// Serving the signaling WebSocket "/ws" on a connection whose upgrade
// request has been read. One overload per stream type, each in its own
// source file (ws_session.cpp, wss_session.cpp): Beast is slow to build.

#include "signaling_hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavlud::test_service {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket& stream, UpgradeRequest request,
                                             SignalingHub& hub);
boost::asio::awaitable<void> serve_websocket(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                             UpgradeRequest request, SignalingHub& hub);

}  // namespace kavlud::test_service
