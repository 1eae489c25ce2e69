// The signaling WebSocket on plain TCP.

#include "ws_session_impl.hpp"

namespace kavlud::test_service {

boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket& stream, UpgradeRequest request,
                                             SignalingHub& hub) {
  co_await detail::serve_signaling(stream, std::move(request), hub);
}

}  // namespace kavlud::test_service
