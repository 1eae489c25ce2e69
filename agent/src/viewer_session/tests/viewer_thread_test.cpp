// The viewer's start: what it queues for the host before anything else, how
// it fails, and that dropping its bridge ends the writer, the clipboard
// sharing and the viewer thread. The control lane is an in-memory stream the
// test reads as the host would.

#include "viewer_session/viewer_thread.hpp"

#include "common/tests/recording_events.hpp"
#include "transport/app_relay.hpp"
#include "transport/frame.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "video/display_message.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kavlud::viewer_session {
namespace {

namespace asio = boost::asio;
using namespace lane_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the viewer wrote on its control lane, kept apart from the stream,
// which the viewer destroys when it ends.
class HostSide {
 public:
  void record(std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(mutex_);
      written_.emplace_back(bytes.begin(), bytes.end());
    }
    changed_.notify_all();
  }
  void record_shutdown() {
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
    }
    changed_.notify_all();
  }
  // The first `count` frames opened with the host's cipher; fewer when they
  // do not come in time.
  std::vector<transport::RelayFrame> frames(core::RelayCipher& host, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return written_.size() >= count; });
    for (std::size_t i = opened_.size(); i < written_.size(); ++i) {
      auto plain = core::decrypt_relay_frame(host, written_[i], nullptr);
      if (!plain || plain->size() < transport::kRelayFrameHeaderSize) {
        ADD_FAILURE() << "frame " << i << " does not open";
        opened_.push_back({});
        continue;
      }
      opened_.push_back(
          transport::RelayFrame{(*plain)[0], Bytes(plain->begin() + transport::kRelayFrameHeaderSize, plain->end())});
    }
    return {opened_.begin(), opened_.begin() + static_cast<std::ptrdiff_t>(std::min(count, opened_.size()))};
  }
  bool shut_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return shut_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> written_;
  std::vector<transport::RelayFrame> opened_;
  bool shut_ = false;
};

// A control lane whose host never speaks: reads wait until the reader is
// cancelled (on the reader's own executor, whichever thread that is).
class HostSideStream final : public transport::LaneStream {
 public:
  HostSideStream(asio::io_context& io, std::shared_ptr<HostSide> host) : socket_(io), host_(std::move(host)) {}

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(std::span<std::uint8_t>) override {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    host_->record(bytes);
    co_return std::expected<void, std::string>{};
  }
  void shutdown_write() noexcept override { host_->record_shutdown(); }
  void close() noexcept override {}
  asio::ip::tcp::socket& tcp_socket() noexcept override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<HostSide> host_;
};

using testing::RecordingEvents;

struct NoDecoder final : ViewerDecoderSink {
  std::optional<DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t>) override { return std::nullopt; }
  void present(DecodedVideoFrame) override {}
  void reset_decoder() override {}
};

using test::NullSinks;
using test::StopViewerOnExit;

// What a clipboard start was handed.
struct ClipboardSeen {
  std::optional<transport::BridgeSender> sender;
  std::optional<StopReceiver> stop;
  std::shared_ptr<std::atomic<bool>> enabled;
};

// The display message a type-6 frame carries, as "select N" or "list".
std::string display_request(const transport::RelayFrame& frame) {
  if (frame.type != transport::FRAME_DISPLAY) return "type " + std::to_string(frame.type);
  auto message = video::parse_display_message(frame.payload);
  if (!message) return message.error();
  if (const auto* select = std::get_if<video::SelectDisplay>(&*message))
    return "select " + std::to_string(select->index);
  if (std::holds_alternative<video::DisplayListRequest>(*message)) return "list";
  return "display list";
}

std::string describe(const transport::RelayFrame& frame) {
  switch (frame.type) {
    case transport::FRAME_DISPLAY:
      return display_request(frame);
    case transport::FRAME_KEYFRAME_REQUEST:
      return frame.payload.empty() ? "keyframe" : "keyframe with payload";
    case transport::FRAME_BACKGROUND:
      return frame.payload.empty() ? "background" : "background with payload";
    default:
      return "type " + std::to_string(frame.type);
  }
}

class ViewerStartTest : public ::testing::Test {
 protected:
  ViewerStartTest() { start_ = fresh_start(); }

  // A start on a new control lane (host_ then shows what it receives).
  RelayViewerStart fresh_start() {
    host_ = std::make_shared<HostSide>();
    RelayViewerStart start;
    start.events = events_;
    start.session_id = "s-start";
    start.control = std::make_unique<HostSideStream>(unused_io_, host_);
    start.bridge = slot_;
    start.cipher = keys_.viewer;
    start.counters = counters_;
    start.gate = gate_;
    start.video_sender = video_slot_;
    start.hooks.decoder = std::make_shared<NoDecoder>();
    start.hooks.sinks = std::make_shared<test::NullSinks>();
    start.hooks.start_clipboard = [this](
                                      transport::BridgeSender sender, StopReceiver stop,
                                      std::shared_ptr<std::atomic<bool>> enabled) -> std::expected<void, std::string> {
      clipboard_.sender = std::move(sender);
      clipboard_.stop = std::move(stop);
      clipboard_.enabled = std::move(enabled);
      return {};
    };
    // The loop's own requests go out at its ticks; keep them late.
    start.limits.loop.tick = 10s;
    start.limits.display_select_retry = 1ms;
    return start;
  }

  std::expected<transport::RelayBridge, std::string> start() {
    return runtime_.block_on(start_relay_viewer_thread(std::move(start_)));
  }

  asio::io_context unused_io_;  // the fake streams' sockets are never used
  Runtime runtime_{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys_;
  std::shared_ptr<HostSide> host_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<ViewerCounters> counters_ = std::make_shared<ViewerCounters>();
  std::shared_ptr<displays::DisplayGate> gate_ = std::make_shared<displays::DisplayGate>();
  transport::RelayHandle slot_ = transport::make_relay_handle();
  std::shared_ptr<transport::ViewerVideoQueueSlot> video_slot_ = std::make_shared<transport::ViewerVideoQueueSlot>();
  ClipboardSeen clipboard_;
  RelayViewerStart start_;
};

TEST_F(ViewerStartTest, QueuesItsFirstRequestsInOrderAndCountsOneKeyframeRequest) {
  struct Case {
    std::optional<std::uint32_t> preferred;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, {"list", "background", "keyframe"}},
      {2u, {"select 2", "keyframe", "list", "background", "keyframe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred ? "with a preferred display" : "without a preferred display");
    start_ = fresh_start();
    start_.preferred_display = c.preferred;
    const std::uint64_t before = counters_->keyframe_requests_sent.load();

    auto bridge = start();
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    std::vector<std::string> seen;
    for (const transport::RelayFrame& frame : host_->frames(*keys_.host, c.expected.size()))
      seen.push_back(describe(frame));
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(counters_->keyframe_requests_sent.load(), before + 1);
    EXPECT_TRUE(bridge->report_closure->load());
    EXPECT_TRUE(bridge->closure_pending->load());
    EXPECT_TRUE(bridge->worker.joinable());
    transport::drop_relay_bridge(std::move(*bridge));
    EXPECT_TRUE(host_->shut_within(5s));
  }
}

TEST_F(ViewerStartTest, DroppingTheBridgeEndsTheWriterTheClipboardAndTheViewerThread) {
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  transport::RelayBridge bridge = std::move(*started);
  const test::StopViewerOnExit stop_viewer{bridge.stop};
  std::shared_ptr<std::atomic<bool>> running = bridge.closure_pending;

  // The clipboard holds the queue's first sender; its frames reach the host
  // behind the start's requests.
  ASSERT_TRUE(clipboard_.sender && clipboard_.stop && clipboard_.enabled);
  EXPECT_TRUE(clipboard_.enabled->load());
  const std::string text = R"({"text":"hi"})";
  ASSERT_EQ(clipboard_.sender->try_send(
                transport::encode_relay_frame(transport::FRAME_CLIPBOARD, Bytes(text.begin(), text.end()))),
            SendStatus::sent);
  // Three from the start, then the clipboard's; the loop's first tick is
  // one interval away.
  const auto frames = host_->frames(*keys_.host, 4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(std::any_of(frames.begin() + 3, frames.end(),
                          [](const transport::RelayFrame& f) { return f.type == transport::FRAME_CLIPBOARD; }));
  {
    std::lock_guard lock(video_slot_->mutex);
    ASSERT_TRUE(video_slot_->sender.has_value());
    EXPECT_FALSE(video_slot_->sender->is_closed());
  }

  transport::drop_relay_bridge(std::move(bridge));
  EXPECT_TRUE(host_->shut_within(5s));  // the writer saw the stop
  EXPECT_TRUE(clipboard_.stop->get());
  EXPECT_TRUE(eventually([&] { return !running->load(); }));  // the receive loop ended
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(video_slot_->mutex);
    return video_slot_->sender->is_closed();  // and let go of the video channel
  }));
  EXPECT_TRUE(events_->names().empty());  // a stop is not a closed relay
}

TEST_F(ViewerStartTest, AClipboardThatCannotStartFailsWithItsOwnTextAndStartsNothing) {
  std::atomic<int> threads{0};
  start_.hooks.start_clipboard = [](transport::BridgeSender, StopReceiver,
                                    std::shared_ptr<std::atomic<bool>>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("The clipboard is not available"));
  };
  start_.hooks.spawn_thread = [&threads](RelayViewerLoop loop) {
    ++threads;
    return spawn_relay_viewer_thread(std::move(loop));
  };
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The clipboard is not available");
  EXPECT_EQ(threads.load(), 0);
  {
    std::lock_guard lock(video_slot_->mutex);
    EXPECT_FALSE(video_slot_->sender.has_value());
  }
  // The slot keeps the new sender, but nothing drains its queue any more.
  auto sent = runtime_.block_on(
      transport::send_relay_frame(slot_, transport::FRAME_KEYFRAME_REQUEST, {}, transport::kKeyframeRequestTooLarge));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), transport::kRelayChannelClosed);
}

TEST_F(ViewerStartTest, AThreadThatCannotStartStopsTheWriterItLeftBehind) {
  const std::string failure = "Could not start the relay viewer thread: Resource temporarily unavailable";
  start_.hooks.spawn_thread = [&failure](RelayViewerLoop) -> std::expected<NamedThread, std::string> {
    return std::unexpected(failure);
  };
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), failure);
  EXPECT_TRUE(host_->shut_within(5s));
  ASSERT_TRUE(clipboard_.stop);
  EXPECT_TRUE(clipboard_.stop->get());
}

TEST_F(ViewerStartTest, ANewStartReplacesTheSendersOfThePreviousOne) {
  auto [old_bridge_tx, old_bridge_rx] = transport::make_bridge_queue();
  slot_->sender = old_bridge_tx;
  old_bridge_tx = transport::BridgeSender();
  auto [old_video_tx, old_video_rx] = make_channel<VideoPacketBytes>(4);
  video_slot_->sender = std::move(old_video_tx);

  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  // The previous queues lost their only senders.
  EXPECT_FALSE(old_bridge_rx.try_receive().has_value());
  EXPECT_TRUE(old_bridge_rx.is_closed());
  EXPECT_TRUE(old_video_rx.is_closed());
  transport::drop_relay_bridge(std::move(*started));
  EXPECT_TRUE(host_->shut_within(5s));
}

TEST(RelayViewerThread, RunsTheLoopOnItsOwnRuntimeAndIsJoinedByItsOwner) {
  auto [stop, stop_rx] = make_stop_signal();
  std::atomic<bool> ran{false};
  std::atomic<bool> finished{false};
  std::thread::id loop_thread;
  const std::thread::id here = std::this_thread::get_id();
  auto started = spawn_relay_viewer_thread([&, rx = stop_rx]() -> boost::asio::awaitable<void> {
    StopReceiver mine = rx;
    loop_thread = std::this_thread::get_id();
    ran = true;
    (void)co_await mine.wait_for([](bool s) { return s; });
    finished = true;
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_NE(loop_thread, here);
  EXPECT_FALSE(finished.load());
  stop.set(true);
  NamedThread thread = std::move(*started);
  thread.stop();  // joins: the loop has returned by now
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(thread.joinable());
}

}  // namespace
}  // namespace kavlud::viewer_session
