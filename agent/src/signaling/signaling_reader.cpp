#include "signaling/signaling_reader.hpp"

#include "signaling/envelope.hpp"
#include "kavlud/core/text/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <random>
#include <variant>

namespace kavlud::signaling {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using websocket::Message;

namespace {

using SocketItem = std::expected<Message, std::string>;

// Reads the socket into a channel of one item, so that the reader can wait
// for it together with its other sources without ever cancelling a read.
// Ends after the last message, or once the reader is gone.
asio::awaitable<void> pump_socket(std::shared_ptr<websocket::WebSocket> socket, Sender<SocketItem> items) {
  for (;;) {
    SocketItem item = co_await socket->read();
    const bool last = !item || item->kind == Message::Kind::close || item->kind == Message::Kind::ended;
    if (!co_await items.send(std::move(item))) co_return;
    if (last) co_return;
  }
}

enum class Source : std::size_t { stop, outgoing, socket, resend, keepalive };
constexpr std::size_t kSourceCount = 5;

std::size_t random_start() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, kSourceCount - 1)(generator);
}

class Reader {
 public:
  explicit Reader(ReaderInputs inputs) : in_(std::move(inputs)), limits_(in_.environment->limits) {}

  asio::awaitable<void> run() {
    const auto executor = co_await asio::this_coro::executor;
    auto heard = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    heard_ = heard;
    in_.socket->on_control_frame([heard](websocket::ControlFrame) {
      heard->store(Clock::now().time_since_epoch().count());
    });
    auto [items_tx, items_rx] = make_channel<SocketItem>(1);
    items_rx_ = std::move(items_rx);
    asio::co_spawn(executor, pump_socket(in_.socket, std::move(items_tx)), asio::detached);

    // The keep-alive timer's first tick is immediate and sends nothing.
    keepalive_next_ = Clock::now() + limits_.keepalive_period;
    resend_next_ = in_.first_resend;
    heard_->store(Clock::now().time_since_epoch().count());

    while (co_await pass()) {
    }

    in_.connected->store(false);
    in_.socket->on_control_frame({});
    in_.socket->abort();
  }

 private:
  using Outcome = bool;  // true: go on; false: the reader ends

  bool resend_takes_part() {
    if (in_.role != "target") return false;
    std::lock_guard lock(in_.key_state->mutex);
    return in_.key_state->session.cipher == nullptr;
  }

  asio::awaitable<Outcome> pass() {
    const bool resend = resend_takes_part();
    // Whatever is ready already, starting at a random source.
    const std::size_t start = random_start();
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      switch (static_cast<Source>((start + i) % kSourceCount)) {
        case Source::stop:
          // A stop request is a lasting true value: a change the wait below
          // marked seen just as another source won still ends the reader.
          if (stop_active_ && (in_.stop.has_changed() || in_.stop.is_closed() || in_.stop.get())) {
            co_return co_await on_stop();
          }
          break;
        case Source::outgoing:
          if (auto text = in_.outgoing_rx.try_receive()) co_return co_await on_outgoing(std::move(*text));
          else if (text.error() == ReceiveError::closed) co_return co_await on_outgoing_item(std::nullopt);
          break;
        case Source::socket:
          if (auto item = items_rx_.try_receive()) co_return co_await on_socket(std::move(*item));
          else if (item.error() == ReceiveError::closed) co_return co_await on_socket_item(std::nullopt);
          break;
        case Source::resend:
          if (resend && Clock::now() >= resend_next_) co_return co_await on_resend();
          break;
        case Source::keepalive:
          if (Clock::now() >= keepalive_next_) co_return co_await on_keepalive();
          break;
      }
    }

    // Nothing is ready: wait for the first source or timer. The channels are
    // only watched here (ready() takes no item, so losing the race drops
    // nothing); the next pass takes what came.
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = resend ? std::min(resend_next_, keepalive_next_) : keepalive_next_;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    if (stop_active_) {
      auto ready = co_await (in_.stop.changed() || in_.outgoing_rx.ready() || items_rx_.ready() ||
                             timer.async_wait(asio::use_awaitable));
      if (ready.index() == 0) co_return co_await on_stop();
      co_return true;
    }
    (void)co_await (in_.outgoing_rx.ready() || items_rx_.ready() || timer.async_wait(asio::use_awaitable));
    co_return true;
  }

  void emit(std::string_view event, const nlohmann::json& payload) {
    if (in_.environment->hooks.events) (void)in_.environment->hooks.events->emit_all(event, payload);
  }

  // A failed write: the read side's error or the service's close, when it
  // comes within the wait, names the cause; else the write's own error is
  // reported.
  asio::awaitable<void> write_failed(std::string_view operation, std::string error) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limits_.read_cause_wait);
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (items_rx_.ready() || timer.async_wait(asio::use_awaitable));
    if (auto item = items_rx_.try_receive()) {
      if (!*item) {
        transport_error("read from", item->error());
        co_return;
      }
      // The service closed the connection, which is why the write failed:
      // report the close itself (a replaced connection must be known as such).
      const Message::Kind kind = (*item)->kind;
      if (kind == Message::Kind::close || kind == Message::Kind::ended) {
        (void)co_await on_socket(std::move(*item));
        co_return;
      }
    }
    transport_error(operation, error);
  }

  void transport_error(std::string_view operation, std::string_view error) {
    nlohmann::json payload = nlohmann::json::object();
    payload["session_id"] = in_.session_id;
    payload["message"] = "WebSocket " + std::string(operation) + " error: " + std::string(error);
    payload["transport_error"] = true;
    emit("signaling-error", payload);
  }

  asio::awaitable<Outcome> on_stop() {
    const bool stop = in_.stop.get_and_mark_seen();
    if (!stop) {
      // Every sender gone without a stop request: run on without this source.
      if (in_.stop.is_closed()) stop_active_ = false;
      co_return true;
    }
    while (auto text = in_.outgoing_rx.try_receive()) (void)co_await in_.socket->write_text(*text);
    co_return false;
  }

  asio::awaitable<Outcome> on_outgoing_item(std::optional<std::string> text) {
    if (!text) co_return true;  // cannot happen: the reader holds a sender
    co_return co_await on_outgoing(std::move(*text));
  }

  asio::awaitable<Outcome> on_outgoing(std::string text) {
    auto written = co_await in_.socket->write_text(text);
    if (!written) {
      co_await write_failed("write to", written.error());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<Outcome> on_socket_item(std::optional<SocketItem> item) {
    if (!item) co_return co_await on_socket(SocketItem(Message{Message::Kind::ended, {}, {}}));
    co_return co_await on_socket(std::move(*item));
  }

  asio::awaitable<Outcome> on_socket(SocketItem item) {
    if (!item) {
      transport_error("read from", item.error());
      co_return false;
    }
    Message& message = *item;
    switch (message.kind) {
      case Message::Kind::ended: {
        nlohmann::json payload = nlohmann::json::object();
        payload["session_id"] = in_.session_id;
        payload["message"] = "WebSocket stream ended without a close frame";
        payload["close_code"] = nullptr;
        payload["close_reason"] = nullptr;
        emit("signaling-closed", payload);
        co_return false;
      }
      case Message::Kind::close: {
        const std::optional<websocket::CloseFrame> frame = message.close;
        in_.replaced->store(is_connection_replaced(frame));
        in_.connected->store(false);
        emit("signaling-closed", describe_signaling_close(in_.session_id, frame));
        co_return false;
      }
      case Message::Kind::binary:
        heard_->store(Clock::now().time_since_epoch().count());
        co_return true;
      case Message::Kind::text:
        break;
    }
    heard_->store(Clock::now().time_since_epoch().count());
    auto envelope = parse_signaling_envelope(message.data);
    if (!envelope || envelope->epoch != in_.epoch) co_return true;
    MessageContext context;
    context.role = in_.role;
    context.session_id = in_.session_id;
    context.device_id = in_.device_id;
    context.epoch = in_.epoch;
    context.outgoing = &in_.outgoing_tx;
    context.key_exchange = in_.key_state.get();
    context.identity = &in_.identity;
    context.metrics = in_.metrics.get();
    context.hooks = &in_.environment->hooks;
    auto handled = handle_signaling_message(context, *envelope);
    if (!handled) {
      nlohmann::json payload = nlohmann::json::object();
      payload["session_id"] = in_.session_id;
      payload["message"] = handled.error();
      payload["security_error"] = true;
      emit("signaling-error", payload);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<Outcome> on_resend() {
    // A late tick moves the schedule instead of bunching.
    resend_next_ = Clock::now() + limits_.resend_period;
    const std::string text = signaling_envelope_text(message_type::session_accept, in_.session_id, in_.device_id,
                                                     nlohmann::json::object(), in_.epoch);
    auto written = co_await in_.socket->write_text(text);
    if (!written) {
      co_await write_failed("resend acknowledgment to", written.error());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<Outcome> on_keepalive() {
    // Missed ticks fire one after another.
    keepalive_next_ += limits_.keepalive_period;
    const auto silent = Clock::now() - Clock::time_point(Clock::duration(heard_->load()));
    const auto unit = std::max(limits_.silence_unit, std::chrono::milliseconds(1));
    if (silent / unit > limits_.silence_limit / unit) {
      nlohmann::json payload = nlohmann::json::object();
      payload["session_id"] = in_.session_id;
      payload["message"] = "Signaling response timed out";
      emit("signaling-error", payload);
      co_return false;
    }
    const std::string text =
        signaling_envelope_text(message_type::ping, in_.session_id, in_.device_id, nullptr, in_.epoch);
    auto written = co_await in_.socket->write_text(text);
    if (!written) {
      co_await write_failed("send ping to", written.error());
      co_return false;
    }
    co_return true;
  }

  ReaderInputs in_;
  const SignalingLimits limits_;
  Receiver<SocketItem> items_rx_;
  std::shared_ptr<std::atomic<Clock::rep>> heard_;
  Clock::time_point keepalive_next_{};
  Clock::time_point resend_next_{};
  bool stop_active_ = true;
};

}  // namespace

bool is_connection_replaced(const std::optional<websocket::CloseFrame>& frame) {
  return frame && frame->code == 1000 && core::trim_ascii_white_space(frame->reason) == "connection replaced";
}

nlohmann::json describe_signaling_close(std::string_view session_id, const std::optional<websocket::CloseFrame>& frame) {
  nlohmann::json payload = nlohmann::json::object();
  payload["session_id"] = std::string(session_id);
  if (!frame || !frame->code) {
    payload["message"] = "WebSocket closed without a code or reason";
    payload["close_code"] = nullptr;
    payload["close_reason"] = nullptr;
    return payload;
  }
  const std::string code = std::to_string(*frame->code);
  payload["message"] = core::trim_ascii_white_space(frame->reason).empty()
                           ? "WebSocket closed: code " + code
                           : "WebSocket closed: code " + code + ", reason: " + frame->reason;
  payload["close_code"] = *frame->code;
  payload["close_reason"] = frame->reason;
  return payload;
}

asio::awaitable<void> run_signaling_reader(ReaderInputs inputs) {
  Reader reader(std::move(inputs));
  co_await reader.run();
}

}  // namespace kavlud::signaling
