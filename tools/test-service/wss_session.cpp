// The signaling WebSocket inside TLS.

#include "ws_session_impl.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace kavlud::test_service {

boost::asio::awaitable<void> serve_websocket(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                             UpgradeRequest request, SignalingHub& hub) {
  co_await detail::serve_signaling(stream, std::move(request), hub);
}

}  // namespace kavlud::test_service
