#include "session_impl.hpp"

#include <boost/asio/ssl/stream.hpp>

namespace kavlud::test_service {

void start_https_session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                         const SessionHooks& hooks) {
  namespace asio = boost::asio;
  auto executor = socket.get_executor();
  asio::co_spawn(
      executor,
      [](asio::ip::tcp::socket s, asio::ssl::context& ctx, SessionHooks h) -> asio::awaitable<void> {
        if (h.stall_handshakes && h.stall_handshakes->load()) {
          // Holds the TCP connection open without ever answering the hello.
          co_await detail::pause(std::chrono::hours(1));
          co_return;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(s), ctx);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await detail::serve(stream, std::move(h));
        boost::system::error_code ignored;
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      }(std::move(socket), tls, hooks),
      asio::detached);
}

}  // namespace kavlud::test_service
