// The WebSocket stream inside TLS (scheme "wss").

#include "websocket/stream_impl.hpp"
#include "websocket/stream_sources.hpp"

#include "tls/trust.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kavlud::websocket::detail {
namespace {

using TlsNext = beast::ssl_stream<beast::tcp_stream>;

// Holds the context ahead of the stream, which refers to it.
struct ContextHolder {
  explicit ContextHolder(asio::ssl::context context) : tls_context(std::move(context)) {}
  asio::ssl::context tls_context;
};

class TlsWebSocket final : private ContextHolder, public BeastWebSocket<TlsNext> {
 public:
  TlsWebSocket(asio::ip::tcp::socket socket, asio::ssl::context context)
      : ContextHolder(std::move(context)), BeastWebSocket(beast::tcp_stream(std::move(socket)), tls_context) {}

  asio::awaitable<std::expected<void, std::string>> start(const Endpoint& endpoint, const WebSocketLimits& limits) {
    apply_limits(limits);
    if (auto named = tls::expect_server_name(ws_.next_layer().native_handle(), endpoint.host); !named)
      co_return std::unexpected(std::move(named).error());
    beast::get_lowest_layer(ws_).expires_after(limits.handshake_timeout);
    auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      beast::get_lowest_layer(ws_).expires_never();
      co_return std::unexpected(ec.message());
    }
    co_return co_await upgrade(endpoint);
  }
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> open_tls_websocket(
    asio::ip::tcp::socket socket, const Endpoint& endpoint, const WebSocketLimits& limits) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  if (auto trusted = tls::use_trusted_roots(context.native_handle()); !trusted)
    co_return std::unexpected(std::move(trusted).error());
  context.set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_unique<TlsWebSocket>(std::move(socket), std::move(context));
  auto started = co_await ws->start(endpoint, limits);
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace kavlud::websocket::detail
