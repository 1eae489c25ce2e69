#include "acceptance/run_support.hpp"

#include "common/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace kavlud::acceptance {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

void emit_main(AcceptanceEnvironment& env, std::string_view event, const nlohmann::json& payload) {
  if (!env.events) return;
  if (auto sent = env.events->emit_to(kMainWindow, event, payload); !sent) {
    log_line("session", "could not send " + std::string(event) + ": " + sent.error());
  }
}

void emit_all(AcceptanceEnvironment& env, std::string_view event, const nlohmann::json& payload) {
  if (!env.events) return;
  if (auto sent = env.events->emit_all(event, payload); !sent) {
    log_line("session", "could not send " + std::string(event) + ": " + sent.error());
  }
}

}  // namespace kavlud::acceptance
