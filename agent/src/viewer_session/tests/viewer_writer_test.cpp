#include "viewer_session/viewer_writer.hpp"

#include "common/tests/recording_events.hpp"
#include "common/tests/test_time.hpp"
#include "transport/app_relay.hpp"
#include "transport/frame.hpp"
#include "transport/sealed_frame.hpp"
#include "transport/tests/frame_reader_test_support.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kavlud::viewer_session {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Keeps every write; fails them all once told to.
struct RecordingStream final : transport::LaneStream {
  explicit RecordingStream(asio::io_context& io) : socket(io) {}
  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail) co_return std::unexpected(std::string("Broken pipe"));
    written.emplace_back(bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }
  void shutdown_write() noexcept override { shut = true; }
  void close() noexcept override {}
  asio::ip::tcp::socket& tcp_socket() noexcept override { return socket; }

  asio::ip::tcp::socket socket;
  std::vector<Bytes> written;
  bool fail = false;
  bool shut = false;
};

// One byte stream, as the host would read it. The first write puts out half
// its bytes and then waits until released, like a slow peer's socket.
struct SlowStream final : transport::LaneStream {
  explicit SlowStream(asio::io_context& io) : socket(io), release(io) {
    release.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    const std::size_t half = bytes.size() / 2;
    wire.insert(wire.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half));
    if (writes++ == 0) {
      boost::system::error_code ignored;
      co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    wire.insert(wire.end(), bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end());
    co_return std::expected<void, std::string>{};
  }
  void shutdown_write() noexcept override {}
  void close() noexcept override {}
  asio::ip::tcp::socket& tcp_socket() noexcept override { return socket; }

  asio::ip::tcp::socket socket;
  asio::steady_timer release;
  Bytes wire;
  std::size_t writes = 0;
};

using testing::RecordingEvents;

using test::one_display;

class ViewerWriterTest : public ::testing::Test {
 protected:
  ViewerWriterTest() {
    auto [stop_tx, stop_rx] = make_stop_signal();
    stop_ = stop_tx;
    auto [tx, rx] = transport::make_bridge_queue();
    queue_ = tx;
    inputs_.stream = stream_;
    inputs_.cipher = peers_.writer;
    inputs_.queue = std::move(rx);
    inputs_.stop_sender = stop_tx;
    inputs_.stop = stop_rx;
    inputs_.gate = gate_;
    inputs_.running = running_;
    inputs_.events = events_;
    inputs_.session_id = "s";
    inputs_.start_generation = transport::relay_stop_generation().load();
    inputs_.is_release = [](std::string_view text) {
      return text.find("\"keyup\"") != std::string_view::npos || text.find("\"mouseup\"") != std::string_view::npos;
    };
  }

  ViewerWriterEnd run() {
    auto done = asio::co_spawn(io_, run_relay_viewer_writer(std::move(inputs_)), asio::use_future);
    io_.run_for(kavlud::testing::scaled(std::chrono::seconds(10)));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return done.get();
  }
  // Runs `then` on the test's thread of io_ once `ready` holds, looking
  // every millisecond while run() runs.
  void when(std::function<bool()> ready, std::function<void()> then) {
    if (ready()) {
      then();
      return;
    }
    poll_.expires_after(std::chrono::milliseconds(1));
    poll_.async_wait([this, ready = std::move(ready), then = std::move(then)](boost::system::error_code ec) mutable {
      if (!ec) when(std::move(ready), std::move(then));
    });
  }
  void queue(std::uint8_t type, std::string_view text) {
    ASSERT_EQ(queue_.try_send(transport::encode_relay_frame(type, Bytes(text.begin(), text.end()))), SendStatus::sent);
  }
  // The relay frames the host would open, in order.
  std::vector<transport::RelayFrame> opened() {
    std::vector<transport::RelayFrame> out;
    for (const auto& sealed : stream_->written) {
      auto plain = core::decrypt_relay_frame(*peers_.reader, sealed, nullptr);
      EXPECT_TRUE(plain);
      if (!plain || plain->size() < transport::kRelayFrameHeaderSize) continue;
      out.push_back(
          transport::RelayFrame{(*plain)[0], Bytes(plain->begin() + transport::kRelayFrameHeaderSize, plain->end())});
    }
    return out;
  }

  asio::io_context io_;
  asio::steady_timer poll_{io_};
  testing::LanePeers peers_;
  std::shared_ptr<RecordingStream> stream_ = std::make_shared<RecordingStream>(io_);
  std::shared_ptr<displays::DisplayGate> gate_ = std::make_shared<displays::DisplayGate>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  StopSender stop_;
  transport::BridgeSender queue_;
  ViewerWriterInputs inputs_;
};

TEST_F(ViewerWriterTest, WhileTheGateIsNotPresentingOnlyReleasesOfInputGoOut) {
  queue(transport::FRAME_INPUT, R"({"type":"mousemove"})");
  queue(transport::FRAME_INPUT, R"({"type":"keyup"})");
  queue(transport::FRAME_INPUT, R"({"type":"keydown"})");
  queue(transport::FRAME_DISPLAY, R"({"type":"display_list_request"})");
  queue(transport::FRAME_INPUT, R"({"type":"mouseup"})");
  ASSERT_EQ(queue_.try_send(Bytes{transport::FRAME_INPUT, 0, 0}), SendStatus::sent);  // shorter than a header
  queue_ = transport::BridgeSender();
  EXPECT_EQ(run(), ViewerWriterEnd::queue_closed);
  const auto frames = opened();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, transport::FRAME_INPUT);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), R"({"type":"keyup"})");
  EXPECT_EQ(frames[1].type, transport::FRAME_DISPLAY);
  EXPECT_EQ(std::string(frames[2].payload.begin(), frames[2].payload.end()), R"({"type":"mouseup"})");
}

TEST_F(ViewerWriterTest, APresentingGateLetsEveryInputThrough) {
  ASSERT_TRUE(gate_->apply_display_list_to_gate(0, one_display, false, std::nullopt));
  ASSERT_TRUE(gate_->present_if_current(gate_->display_gate_generation(), 0, [](int) {}));
  queue(transport::FRAME_INPUT, R"({"type":"mousemove"})");
  queue_ = transport::BridgeSender();
  EXPECT_EQ(run(), ViewerWriterEnd::queue_closed);
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(ViewerWriterTest, KeepAlivesGoOutOnEveryTickAndATrueStopShutsTheWriteSide) {
  inputs_.limits.keepalive_interval = std::chrono::milliseconds(5);
  // The stop comes once three ticks have put out their keep-alives, however
  // late a busy machine lets them run.
  when(
      [this] { return stream_->written.size() >= 3; },
      [this] {
        stop_.set(false);  // a false change is looked past
        stop_.set(true);
      });
  EXPECT_EQ(run(), ViewerWriterEnd::stopped);
  EXPECT_TRUE(stream_->shut);
  const auto frames = opened();
  ASSERT_GE(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.type, transport::FRAME_KEEPALIVE);
    EXPECT_TRUE(f.payload.empty());
  }
}

TEST_F(ViewerWriterTest, KeepAlivesDueDuringASlowWriteWaitForItAndFollowInCounterOrder) {
  auto slow = std::make_shared<SlowStream>(io_);
  inputs_.stream = slow;
  inputs_.limits.keepalive_interval = std::chrono::milliseconds(2);
  queue(transport::FRAME_DISPLAY, std::string(10'000, 'd'));
  // Several ticks fall due while the display message is half written.
  asio::steady_timer release(io_, std::chrono::milliseconds(30));
  release.async_wait([&](boost::system::error_code) { slow->release.cancel(); });
  // The stop comes once a keep-alive has followed the display message.
  when([&] { return slow->writes >= 2; }, [this] { stop_.set(true); });
  EXPECT_EQ(run(), ViewerWriterEnd::stopped);

  // The host reads whole sealed frames, each newer than the one before.
  transport::LaneFrameDecoder decoder;
  const auto room = decoder.prepare_read();
  ASSERT_LE(slow->wire.size(), room.size());
  std::copy(slow->wire.begin(), slow->wire.end(), room.begin());
  decoder.commit_read(slow->wire.size());
  std::vector<std::uint8_t> types;
  transport::RelayFrame frame;
  while (decoder.next(*peers_.reader, nullptr, frame) == transport::LaneFrameDecoder::Step::frame)
    types.push_back(frame.type);
  EXPECT_TRUE(decoder.pending().empty());
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], transport::FRAME_DISPLAY);
  EXPECT_EQ(std::count(types.begin(), types.end(), transport::FRAME_KEEPALIVE),
            static_cast<std::ptrdiff_t>(types.size() - 1));
  EXPECT_EQ(slow->writes, types.size());  // nothing was skipped as a replay
}

TEST_F(ViewerWriterTest, AFailedWriteReportsTheClosureOnceAndSetsTheStop) {
  stream_->fail = true;
  StopReceiver watcher = stop_.subscribe();
  queue(transport::FRAME_DISPLAY, "{}");
  EXPECT_EQ(run(), ViewerWriterEnd::write_failed);
  EXPECT_TRUE(watcher.get());
  EXPECT_EQ(events_->names(), (std::vector<std::string>{"relay-closed"}));
  EXPECT_FALSE(running_->load());
  EXPECT_FALSE(stream_->shut);
}

TEST_F(ViewerWriterTest, AFailedWriteAfterAStopOfAllBridgesReportsNothing) {
  stream_->fail = true;
  transport::relay_stop_generation().fetch_add(1);
  queue(transport::FRAME_DISPLAY, "{}");
  EXPECT_EQ(run(), ViewerWriterEnd::write_failed);
  EXPECT_EQ(events_->total(), 0u);
  EXPECT_TRUE(running_->load());
}

}  // namespace
}  // namespace kavlud::viewer_session
