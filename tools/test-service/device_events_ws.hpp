#pragma once
// Serving the device event channel on a connection whose upgrade request has
// been read. One overload per stream type, each in its own source file
// (device_events_ws.cpp, device_events_wss.cpp): Beast is slow to build.

#include "device_events_channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavlud::test_service {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The path that the credentials of GET /api/devices/events point to.
inline constexpr std::string_view kDeviceEventsPath = "/api/devices/events/ws";

boost::asio::awaitable<void> serve_device_events(boost::asio::ip::tcp::socket& stream, UpgradeRequest request,
                                                 DeviceEventChannel& channel);
boost::asio::awaitable<void> serve_device_events(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                                 UpgradeRequest request, DeviceEventChannel& channel);

}  // namespace kavlud::test_service
