#include "session_impl.hpp"

namespace kavlud::test_service {

void start_http_session(boost::asio::ip::tcp::socket socket, const SessionHooks& hooks) {
  auto executor = socket.get_executor();
  boost::asio::co_spawn(
      executor,
      [](boost::asio::ip::tcp::socket s, SessionHooks h) -> boost::asio::awaitable<void> {
        co_await detail::serve(s, std::move(h));
        boost::system::error_code ignored;
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      }(std::move(socket), hooks),
      boost::asio::detached);
}

}  // namespace kavlud::test_service
