#include "websocket/websocket.hpp"

#include "websocket/stream_sources.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace kavlud::websocket {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One connect attempt, bounded by `timeout`.
asio::awaitable<std::expected<void, std::string>> connect_one(tcp::socket& socket, const tcp::endpoint& address,
                                                              std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (socket.async_connect(address, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(std::string("Connection timed out"));
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, std::string>> connect_first(const std::vector<tcp::endpoint>& addresses,
                                                                       const WebSocketLimits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  std::string last_error = "no address to connect to";
  for (const tcp::endpoint& address : addresses) {
    tcp::socket socket(executor);
    auto connected = co_await connect_one(socket, address, limits.connect_timeout);
    if (!connected) {
      last_error = std::move(connected).error();
      continue;
    }
    // Small messages that must not wait for more data; a failure only costs
    // latency.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return std::unexpected(std::move(last_error));
}

asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> open_websocket(tcp::socket socket,
                                                                                        const Endpoint& endpoint,
                                                                                        const WebSocketLimits& limits) {
  if (endpoint.scheme == Scheme::wss) co_return co_await detail::open_tls_websocket(std::move(socket), endpoint, limits);
  // Whoever opens a WebSocket sends its token in the first messages: in
  // clear text that may only happen on this machine.
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error || !peer.address().is_loopback())
    co_return std::unexpected(std::string("refusing a plain WebSocket to a host off this machine"));
  co_return co_await detail::open_plain_websocket(std::move(socket), endpoint, limits);
}

}  // namespace kavlud::websocket
