#pragma once
// Serving one accepted connection: plain HTTP or HTTPS. Each lives in its own
// source file so that the Beast instantiations build once and in parallel.

#include "device_events_channel.hpp"
#include "http_exchange.hpp"
#include "signaling_hub.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>

namespace kavlud::test_service {

struct SessionHooks {
  RequestHandler handler;
  // While true, new HTTPS connections never start their TLS handshake.
  std::shared_ptr<std::atomic<bool>> stall_handshakes;
  // Where WebSocket upgrades of "/ws" go; none refuses them as plain requests.
  SignalingHub* signaling = nullptr;
  // Where WebSocket upgrades of the device event channel go; none, or a
  // channel that does not accept upgrades, answers them as plain requests.
  DeviceEventChannel* device_events = nullptr;
};

void start_http_session(boost::asio::ip::tcp::socket socket, const SessionHooks& hooks);
void start_https_session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                         const SessionHooks& hooks);

}  // namespace kavlud::test_service
