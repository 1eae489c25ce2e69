// The reader task over a scripted socket, for the orders of events that a
// real service produces only now and then.

#include "signaling/signaling_reader.hpp"
#include "tests/recording_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace kavlud::signaling {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEvents;
namespace asio = boost::asio;

// Hands out the scripted messages in order and fails every write, as a
// socket does once the service has closed it.
class ScriptedSocket : public websocket::WebSocket {
 public:
  explicit ScriptedSocket(std::deque<websocket::Message> script) : script_(std::move(script)) {}

  asio::awaitable<std::expected<websocket::Message, std::string>> read() override {
    if (script_.empty()) co_return std::unexpected(std::string("read after the end"));
    websocket::Message next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }
  asio::awaitable<std::expected<void, std::string>> write_text(std::string_view) override {
    co_return std::unexpected(std::string("Operation canceled"));
  }
  asio::awaitable<std::expected<void, std::string>> ping(std::string_view) override {
    co_return std::unexpected(std::string("Operation canceled"));
  }
  asio::awaitable<std::expected<void, std::string>> close(std::uint16_t, std::string_view) override {
    co_return std::unexpected(std::string("Operation canceled"));
  }
  void on_control_frame(std::function<void(websocket::ControlFrame)>) override {}
  void abort() noexcept override {}

 private:
  std::deque<websocket::Message> script_;
};

struct ReaderRun {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);
};

// Runs a reader with one text already queued over `script` until it ends.
ReaderRun run_reader(websocket::Message last) {
  ReaderRun run;
  auto environment = std::make_shared<SignalingEnvironment>();
  environment->hooks.events = run.events;
  environment->limits.keepalive_period = 60s;
  environment->limits.read_cause_wait = 2s;

  auto [outgoing_tx, outgoing_rx] = make_channel<std::string>(8);
  EXPECT_EQ(outgoing_tx.try_send(std::string("queued")), SendStatus::sent);
  auto [stop_tx, stop_rx] = make_watch(false);

  ReaderInputs inputs;
  inputs.environment = environment;
  inputs.socket = std::make_shared<ScriptedSocket>(std::deque<websocket::Message>{std::move(last)});
  inputs.outgoing_rx = std::move(outgoing_rx);
  inputs.outgoing_tx = outgoing_tx;
  inputs.stop = std::move(stop_rx);
  inputs.first_resend = std::chrono::steady_clock::now() + 60s;
  inputs.session_id = "sess-1";
  inputs.device_id = "dev-i";
  inputs.role = "initiator";
  inputs.connected = run.connected;
  inputs.replaced = run.replaced;
  inputs.key_state = std::make_shared<KeyExchange>();

  asio::io_context context;
  asio::co_spawn(context, run_signaling_reader(std::move(inputs)), asio::detached);
  context.run();
  return run;
}

websocket::Message close_frame(std::uint16_t code, std::string reason) {
  websocket::Message message;
  message.kind = websocket::Message::Kind::close;
  message.close.code = code;
  message.close.reason = std::move(reason);
  return message;
}

// A write that fails because the service closed the connection: the close
// frame the read side took in is what the front end must hear, since a
// replaced connection must not be reconnected.
TEST(SignalingReader, CloseFrameBehindAFailedWriteIsReported) {
  struct Case {
    websocket::Message last;
    bool replaced;
    const char* message;
  };
  const Case cases[] = {
      {close_frame(1000, "connection replaced"), true, "WebSocket closed: code 1000, reason: connection replaced"},
      {close_frame(4001, "bye"), false, "WebSocket closed: code 4001, reason: bye"},
      {websocket::Message{websocket::Message::Kind::ended, {}, {}}, false,
       "WebSocket stream ended without a close frame"},
  };
  for (const Case& c : cases) {
    const ReaderRun run = run_reader(c.last);
    EXPECT_TRUE(run.events->named("signaling-error").empty()) << c.message;
    const auto closed = run.events->named("signaling-closed");
    ASSERT_EQ(closed.size(), 1u) << c.message;
    EXPECT_EQ(closed[0]["message"], c.message);
    EXPECT_EQ(run.replaced->load(), c.replaced) << c.message;
    EXPECT_FALSE(run.connected->load()) << c.message;
  }
}

}  // namespace
}  // namespace kavlud::signaling
