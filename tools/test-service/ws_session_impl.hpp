#pragma once
// The one signaling WebSocket loop, for any stream. Included only by
// ws_session.cpp and wss_session.cpp.

#include "ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>

namespace kavlud::test_service::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

// The query of "/ws?channel=…&device_id=…&role=…", form-decoded.
inline std::map<std::string, std::string> query_values(std::string_view target) {
  std::map<std::string, std::string> values;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = target.substr(q + 1);
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&hex](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
        out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos) values[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return values;
}

struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : wake(executor) {}
  std::deque<PeerCommand> commands;
  asio::steady_timer wake;
  bool reader_done = false;
  bool ended = false;
};

template <class WebSocketStream>
asio::awaitable<void> read_frames(WebSocketStream& ws, std::shared_ptr<Connection> connection,
                                  std::shared_ptr<SignalingPeer> peer, SignalingHub& hub) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (ws.got_text()) hub.on_text(peer, beast::buffers_to_string(buffer.data()));
    buffer.clear();
  }
  connection->reader_done = true;
  connection->wake.cancel();
}

template <class Next>
asio::awaitable<void> serve_signaling(Next& next, UpgradeRequest request, SignalingHub& hub) {
  const auto executor = co_await asio::this_coro::executor;
  bws::stream<Next&> ws(next);
  auto values = query_values(std::string_view(request.target().data(), request.target().size()));
  auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;

  auto connection = std::make_shared<Connection>(executor);
  auto peer = std::make_shared<SignalingPeer>();
  peer->channel = values["channel"];
  peer->device_id = values["device_id"];
  peer->role = values["role"];
  std::weak_ptr<Connection> weak = connection;
  peer->post = [executor, weak](PeerCommand command) {
    asio::post(executor, [weak, command = std::move(command)]() mutable {
      if (auto c = weak.lock(); c && !c->ended) {
        c->commands.push_back(std::move(command));
        c->wake.cancel();
      }
    });
  };
  hub.attach(peer);
  asio::co_spawn(executor, read_frames(ws, connection, peer, hub), asio::detached);

  bool closing = false;
  while (!connection->reader_done) {
    if (connection->commands.empty() || closing) {
      connection->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await connection->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    PeerCommand command = std::move(connection->commands.front());
    connection->commands.pop_front();
    switch (command.kind) {
      case PeerCommand::Kind::deliver: {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(command.text), asio::as_tuple(asio::use_awaitable));
        (void)n;
        boost::system::error_code ignored;
        if (ec) beast::get_lowest_layer(ws).close(ignored);
        break;
      }
      case PeerCommand::Kind::close: {
        closing = true;
        auto [ec] = co_await ws.async_close(
            bws::close_reason(static_cast<bws::close_code>(command.code),
                              beast::string_view(command.text.data(), command.text.size())),
            asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        (void)ec;
        break;
      }
      case PeerCommand::Kind::drop: {
        closing = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close(ignored);
        break;
      }
    }
  }
  connection->ended = true;
  hub.detach(peer);
}

}  // namespace kavlud::test_service::detail
