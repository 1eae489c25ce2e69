#pragma once
// The one HTTP/1.1 serving loop, for any stream. Included only by
// http_session.cpp and https_session.cpp.

#include "device_events_ws.hpp"
#include "session.hpp"
#include "ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace kavlud::test_service::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

inline RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = req.body();
  return r;
}

inline std::string reason_for(std::uint16_t status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

// Serves requests on `stream` until the peer closes or a fault ends it.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, SessionHooks hooks) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto& req = parser.get();
    if (hooks.signaling != nullptr && beast::websocket::is_upgrade(req) && req.target().starts_with("/ws") &&
        (req.target().size() == 3 || req.target()[3] == '?')) {
      co_await serve_websocket(stream, parser.release(), *hooks.signaling);
      co_return;
    }
    if (hooks.device_events != nullptr && beast::websocket::is_upgrade(req) &&
        req.target().substr(0, req.target().find('?')) == kDeviceEventsPath &&
        hooks.device_events->behaviour().accept_upgrades) {
      co_await serve_device_events(stream, parser.release(), *hooks.device_events);
      co_return;
    }
    const bool keep_alive = req.keep_alive();
    Answer answer = hooks.handler(record(req));
    if (answer.delay.count() > 0) co_await pause(answer.delay);
    if (answer.hold_until) {
      const auto until = std::chrono::steady_clock::now() + answer.hold_limit;
      bool released = answer.hold_until();
      while (!released && std::chrono::steady_clock::now() < until) {
        co_await pause(std::chrono::milliseconds(2));
        released = answer.hold_until();
      }
      if (!released) co_return;
    }
    if (answer.fault == Fault::drop_connection) co_return;

    bool has_type = false;
    for (const auto& [name, value] : answer.headers)
      if (beast::iequals(name, "content-type")) has_type = true;
    if (answer.fault != Fault::none) {
      // Written by hand: Beast would not announce more than it sends.
      std::string raw = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_for(answer.status) + "\r\n";
      if (!has_type) raw += "Content-Type: application/json\r\n";
      for (const auto& [name, value] : answer.headers) raw += name + ": " + value + "\r\n";
      if (answer.fault == Fault::close_delimited) {
        // The body ends where the connection does.
        raw += "Connection: close\r\n\r\n" + answer.body;
      } else {
        raw += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        raw += answer.body.substr(0, answer.body.size() / 2);
      }
      (void)co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
      if (answer.fault == Fault::partial_body_and_hold) co_await pause(std::chrono::hours(1));
      co_return;
    }

    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    if (!has_type && !answer.body.empty()) res.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep_alive) co_return;
  }
}

}  // namespace kavlud::test_service::detail
