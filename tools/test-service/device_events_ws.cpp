// The device event channel on plain TCP.

#include "device_events_ws_impl.hpp"

namespace kavlud::test_service {

boost::asio::awaitable<void> serve_device_events(boost::asio::ip::tcp::socket& stream, UpgradeRequest request,
                                                 DeviceEventChannel& channel) {
  co_await detail::device_events::serve(stream, std::move(request), channel);
}

}  // namespace kavlud::test_service
