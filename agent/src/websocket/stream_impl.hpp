#pragma once
// The one Beast WebSocket implementation, for either next layer. Included
// only by ws_stream.cpp and wss_stream.cpp, so that each stream type is
// instantiated once, in its own source.

#include "websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

namespace kavlud::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

inline std::string host_header(const Endpoint& endpoint) {
  return endpoint.port_written ? endpoint.host + ":" + std::to_string(endpoint.port) : endpoint.host;
}

template <class Next>
class BeastWebSocket : public WebSocket {
 public:
  asio::awaitable<std::expected<Message, std::string>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == bws::error::closed) {
      Message message;
      message.kind = Message::Kind::close;
      const bws::close_reason& reason = ws_.reason();
      if (reason.code != bws::close_code::none) message.close.code = static_cast<std::uint16_t>(reason.code);
      message.close.reason.assign(reason.reason.data(), reason.reason.size());
      co_return message;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      Message message;
      message.kind = Message::Kind::ended;
      co_return message;
    }
    if (ec) co_return std::unexpected(ec.message());
    Message message;
    message.kind = ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
    message.data = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    co_return message;
  }

  asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> ping(std::string_view payload) override {
    if (payload.size() > bws::ping_data::static_capacity) co_return std::unexpected("ping payload too long");
    auto [ec] = co_await ws_.async_ping(bws::ping_data(payload.data(), payload.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> close(std::uint16_t code, std::string_view reason) override {
    if (reason.size() > bws::reason_string::static_capacity) co_return std::unexpected("close reason too long");
    bws::close_reason frame(static_cast<bws::close_code>(code), beast::string_view(reason.data(), reason.size()));
    auto [ec] = co_await ws_.async_close(frame, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  void on_control_frame(std::function<void(ControlFrame)> callback) override {
    control_ = std::move(callback);
  }

  void abort() noexcept override {
    try {
      beast::get_lowest_layer(ws_).close();
    } catch (...) {
      // Closing an already closed socket: nothing left to do.
    }
  }

 protected:
  template <class... Args>
  explicit BeastWebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (!control_) return;
      if (kind == bws::frame_type::ping) control_(ControlFrame::ping);
      if (kind == bws::frame_type::pong) control_(ControlFrame::pong);
    });
  }

  void apply_limits(const WebSocketLimits& limits) {
    ws_.read_message_max(limits.max_message_bytes);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(limits.write_frame_bytes < 8 ? 8 : limits.write_frame_bytes);
    // Only the standard headers: no User-Agent naming the library.
    ws_.set_option(bws::stream_base::decorator(
        [](bws::request_type& request) { request.erase(beast::http::field::user_agent); }));
  }

  // The opening handshake, within the set-up time limit that the caller
  // armed on the lowest layer.
  asio::awaitable<std::expected<void, std::string>> upgrade(const Endpoint& endpoint) {
    auto [ec] = co_await ws_.async_handshake(host_header(endpoint), endpoint.target,
                                             asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  bws::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::function<void(ControlFrame)> control_;
};

}  // namespace kavlud::websocket::detail
