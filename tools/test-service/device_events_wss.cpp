// The device event channel inside TLS.

#include "device_events_ws_impl.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace kavlud::test_service {

boost::asio::awaitable<void> serve_device_events(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                                 UpgradeRequest request, DeviceEventChannel& channel) {
  co_await detail::device_events::serve(stream, std::move(request), channel);
}

}  // namespace kavlud::test_service
