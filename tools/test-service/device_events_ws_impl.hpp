#pragma once
// The one device event WebSocket loop, for any stream. Included only by
// device_events_ws.cpp and device_events_wss.cpp.

#include "device_events_ws.hpp"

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

#include <algorithm>
#include <deque>
#include <memory>

namespace kavlud::test_service::detail {

namespace device_events {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

struct Outbox {
  explicit Outbox(const asio::any_io_executor& executor) : wake(executor) {}
  std::deque<DeviceEventCommand> commands;
  asio::steady_timer wake;
  bool reader_done = false;
  bool ended = false;
};

inline void push(const std::shared_ptr<Outbox>& outbox, DeviceEventCommand command) {
  if (outbox->ended) return;
  outbox->commands.push_back(std::move(command));
  outbox->wake.cancel();
}

inline asio::awaitable<void> push_later(std::weak_ptr<Outbox> weak, DeviceEventCommand command) {
  asio::steady_timer timer(co_await asio::this_coro::executor, command.delay);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  command.delay = {};
  if (auto outbox = weak.lock()) push(outbox, std::move(command));
}

template <class WebSocketStream>
asio::awaitable<void> read_messages(WebSocketStream& ws, std::shared_ptr<Outbox> outbox, std::uint64_t id,
                                    DeviceEventChannel& channel) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (ws.got_text()) {
      channel.on_text(id, beast::buffers_to_string(buffer.data()));
    } else {
      channel.on_binary(id);
    }
    buffer.clear();
  }
  outbox->reader_done = true;
  outbox->wake.cancel();
}

template <class Next>
asio::awaitable<void> serve(Next& next, UpgradeRequest request, DeviceEventChannel& channel) {
  const auto executor = co_await asio::this_coro::executor;
  bws::stream<Next&> ws(next);
  std::string target(request.target().data(), request.target().size());
  std::vector<std::string> names;
  for (const auto& field : request) {
    std::string name(field.name_string().data(), field.name_string().size());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.push_back(std::move(name));
  }
  auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;

  auto outbox = std::make_shared<Outbox>(executor);
  std::weak_ptr<Outbox> weak = outbox;
  const std::uint64_t id = channel.attach(std::move(target), std::move(names), [executor, weak](DeviceEventCommand c) {
    asio::post(executor, [executor, weak, c = std::move(c)]() mutable {
      auto o = weak.lock();
      if (!o || o->ended) return;
      if (c.delay.count() > 0) {
        asio::co_spawn(executor, push_later(weak, std::move(c)), asio::detached);
      } else {
        push(o, std::move(c));
      }
    });
  });
  asio::co_spawn(executor, read_messages(ws, outbox, id, channel), asio::detached);

  auto end_tcp = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  };
  bool finished = false;
  while (!outbox->reader_done) {
    if (outbox->commands.empty() || finished) {
      outbox->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await outbox->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    DeviceEventCommand command = std::move(outbox->commands.front());
    outbox->commands.pop_front();
    boost::system::error_code ec;
    switch (command.kind) {
      case DeviceEventCommand::Kind::text:
      case DeviceEventCommand::Kind::binary: {
        ws.text(command.kind == DeviceEventCommand::Kind::text);
        auto [wec, n] = co_await ws.async_write(asio::buffer(command.data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = wec;
        break;
      }
      case DeviceEventCommand::Kind::ping: {
        auto [pec] = co_await ws.async_ping(bws::ping_data(command.data.data(), command.data.size()),
                                            asio::as_tuple(asio::use_awaitable));
        ec = pec;
        break;
      }
      case DeviceEventCommand::Kind::pong: {
        auto [pec] = co_await ws.async_pong(bws::ping_data(command.data.data(), command.data.size()),
                                            asio::as_tuple(asio::use_awaitable));
        ec = pec;
        break;
      }
      case DeviceEventCommand::Kind::close: {
        finished = true;
        auto [cec] = co_await ws.async_close(bws::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)cec;
        end_tcp();
        break;
      }
      case DeviceEventCommand::Kind::drop:
        finished = true;
        end_tcp();
        break;
    }
    if (ec) {
      finished = true;
      end_tcp();
    }
  }
  outbox->ended = true;
  channel.detach(id);
}

}  // namespace device_events

}  // namespace kavlud::test_service::detail
