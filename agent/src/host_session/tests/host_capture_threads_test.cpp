#include "host_session/host_capture_threads.hpp"

#include "host_session/tests/host_sink_fakes.hpp"
#include "transport/frame.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kavlud::host_session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A pointer that the test moves; counts how often it was asked.
class ScriptedCursor final : public HostCursorSource {
 public:
  CursorCaptureArea capture_area() override {
    std::lock_guard lock(mutex_);
    return area_;
  }
  std::optional<CursorUpdate> poll(const CursorCaptureArea&) override {
    std::lock_guard lock(mutex_);
    ++polls_;
    return cursor_;
  }
  void set_area(CursorCaptureArea area) {
    std::lock_guard lock(mutex_);
    area_ = area;
  }
  void set_cursor(std::optional<CursorUpdate> cursor) {
    std::lock_guard lock(mutex_);
    cursor_ = std::move(cursor);
  }
  std::size_t polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  std::mutex mutex_;
  CursorCaptureArea area_;
  std::optional<CursorUpdate> cursor_;
  std::size_t polls_ = 0;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The poll thread with a bridge queue behind its slot.
class CursorPollTest : public ::testing::Test {
 protected:
  explicit CursorPollTest(std::size_t queue_room = 64) {
    auto [tx, rx] = transport::make_bridge_queue(queue_room);
    slot_->sender = std::move(tx);
    rx_ = std::move(rx);
    auto [stop, stop_rx] = make_stop_signal();
    stop_ = std::move(stop);
    stop_rx_ = std::move(stop_rx);
  }
  ~CursorPollTest() override {
    if (stop_) stop_.set(true);
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    CursorPollInputs in{slot_, cursor_, sent_, CursorPollLimits{1ms}};
    auto [own, own_rx] = make_stop_signal();
    own_stop_ = std::move(own);
    thread_ = std::thread([in, s = stop_rx_, o = std::move(own_rx), this]() mutable {
      run_cursor_poll(in, std::move(s), std::move(o));
      ended_ = true;
    });
  }

  std::vector<nlohmann::json> drain() {
    std::vector<nlohmann::json> out;
    while (auto frame = rx_.try_receive()) {
      EXPECT_EQ((*frame)[0], transport::FRAME_CURSOR);
      out.push_back(nlohmann::json::parse(frame->begin() + 5, frame->end()));
    }
    return out;
  }

  transport::RelayHandle slot_ = transport::make_relay_handle();
  transport::BridgeReceiver rx_;
  StopSender stop_;
  StopReceiver stop_rx_;
  StopSender own_stop_;
  std::shared_ptr<ScriptedCursor> cursor_ = std::make_shared<ScriptedCursor>();
  std::shared_ptr<std::atomic<std::uint64_t>> sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

TEST_F(CursorPollTest, SendsOnlyChangesAndNothingWithoutACaptureArea) {
  cursor_->set_cursor(CursorUpdate{10, 20, "default", true});
  start();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cursor_->polls(), 0U);
  EXPECT_TRUE(drain().empty());

  cursor_->set_area({1920, 1080, 0, 0});
  ASSERT_TRUE(eventually([&] { return cursor_->polls() > 5; }));
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0], (nlohmann::json{{"x", 10.0}, {"y", 20.0}, {"kind", "default"}, {"visible", true}}));
  EXPECT_EQ(sent_->load(), 1U);

  struct Change {
    const char* what;
    CursorUpdate update;
  };
  const std::vector<Change> changes{{"x", {10.5, 20, "default", true}},
                                    {"y", {10.5, 21, "default", true}},
                                    {"kind", {10.5, 21, "text", true}},
                                    {"visible", {10.5, 21, "text", false}}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    cursor_->set_cursor(c.update);
    ASSERT_TRUE(eventually([&] { return sent_->load() == 1 + static_cast<std::uint64_t>(&c - changes.data()) + 1; }));
    const std::size_t polls = cursor_->polls();
    ASSERT_TRUE(eventually([&] { return cursor_->polls() > polls + 3; }));
    EXPECT_EQ(drain().size(), 1U);
  }
  stop_.set(true);
  ASSERT_TRUE(eventually([&] { return ended_.load(); }, 500ms));
}

TEST_F(CursorPollTest, AStopSignalWithoutSendersEndsThePoll) {
  cursor_->set_area({800, 600, 0, 0});
  start();
  ASSERT_TRUE(eventually([&] { return cursor_->polls() > 0; }));
  stop_ = StopSender{};  // the last sender of the session's signal goes away
  ASSERT_TRUE(eventually([&] { return ended_.load(); }, 500ms));
}

TEST_F(CursorPollTest, TheThreadsOwnStopEndsItToo) {
  cursor_->set_area({800, 600, 0, 0});
  start();
  ASSERT_TRUE(eventually([&] { return cursor_->polls() > 0; }));
  own_stop_.set(true);
  ASSERT_TRUE(eventually([&] { return ended_.load(); }, 500ms));
}

class FullQueueCursorPollTest : public CursorPollTest {
 protected:
  FullQueueCursorPollTest() : CursorPollTest(1) {}
};

TEST_F(FullQueueCursorPollTest, AnUpdateThatFindsNoRoomIsDroppedAndNotRetried) {
  ASSERT_EQ(slot_->sender->try_send(Bytes{14, 0, 0, 0, 0}), SendStatus::sent);  // the only place is taken
  cursor_->set_area({800, 600, 0, 0});
  cursor_->set_cursor(CursorUpdate{1, 2, "default", true});
  start();
  ASSERT_TRUE(eventually([&] { return cursor_->polls() > 3; }));
  EXPECT_EQ(sent_->load(), 0U);
  ASSERT_TRUE(rx_.try_receive().has_value());  // room again, but the same pointer is not resent
  const std::size_t polls = cursor_->polls();
  ASSERT_TRUE(eventually([&] { return cursor_->polls() > polls + 3; }));
  EXPECT_TRUE(drain().empty());
  cursor_->set_cursor(CursorUpdate{3, 2, "default", true});
  ASSERT_TRUE(eventually([&] { return sent_->load() == 1; }));
}

// start_host_capture_threads over a loopback TCP connection.
class HostCaptureThreadsTest : public ::testing::Test {
 protected:
  HostCaptureThreadsTest() : peer_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor acceptor(io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ip::tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    inputs_.connection = transport::make_plain_lane_stream(std::move(client));
    const std::array<std::uint8_t, 32> key{};
    inputs_.send_cipher = std::make_shared<core::RelayCipher>(key, key);
    inputs_.session_id = "s-7";
    inputs_.hub = hub_;
    inputs_.signals = signals_;
    inputs_.counters = std::make_shared<CaptureWriterCounters>();
    inputs_.cursor = cursor_;
    inputs_.cursor_limits.pause = 1ms;
    inputs_.hooks.spawn_file_worker = [this](transport::RelayHandle, StopReceiver) { ++file_workers_; };
    inputs_.hooks.spawn_control_loop = [this](boost::asio::any_io_executor, HostControlLoopStart start) {
      control_ = std::move(start);
    };
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket peer_;
  std::shared_ptr<CaptureHub> hub_ = std::make_shared<CaptureHub>();
  std::shared_ptr<video::CaptureSignals> signals_ = std::make_shared<video::CaptureSignals>();
  std::shared_ptr<ScriptedCursor> cursor_ = std::make_shared<ScriptedCursor>();
  HostCaptureThreadsInputs inputs_;
  int file_workers_ = 0;
  std::optional<HostControlLoopStart> control_;
};

TEST_F(HostCaptureThreadsTest, AStartedBridgeAsksForAFullRefreshAndDroppingItJoinsTheCursorThread) {
  cursor_->set_area({800, 600, 0, 0});
  auto started = start_host_capture_threads(runtime_.executor(), std::move(inputs_));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(signals_->keyframe_requested.load());
  EXPECT_GE(signals_->wake.counter(), 1U);
  EXPECT_TRUE(capture_hub_is_active(*hub_));
  EXPECT_EQ(file_workers_, 1);
  ASSERT_TRUE(control_.has_value());
  EXPECT_TRUE(control_->closure_pending->load());
  EXPECT_TRUE(control_->report_closure->load());
  EXPECT_TRUE(started->bridge.worker.joinable());
  ASSERT_TRUE(eventually([&] { return cursor_->polls() > 0; }));

  // Dropping the bridge stops the session: the writer leaves the hub, the
  // control loop's receiver sees true, and the cursor thread ends.
  StopReceiver seen = control_->stop;
  control_.reset();
  transport::drop_relay_bridge(std::move(started->bridge));
  EXPECT_TRUE(seen.get());
  ASSERT_TRUE(eventually([&] { return !capture_hub_is_active(*hub_); }));
  const std::size_t polls = cursor_->polls();
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(cursor_->polls(), polls + 1);
}

TEST_F(HostCaptureThreadsTest, AClipboardThatCannotStartLeavesNothingRunning) {
  inputs_.hooks.start_clipboard = [](transport::BridgeSender, StopReceiver) -> std::expected<void, std::string> {
    return std::unexpected(std::string("clipboard unavailable"));
  };
  cursor_->set_area({800, 600, 0, 0});
  auto started = start_host_capture_threads(runtime_.executor(), std::move(inputs_));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "clipboard unavailable");
  EXPECT_FALSE(capture_hub_is_active(*hub_));
  EXPECT_EQ(file_workers_, 0);
  EXPECT_FALSE(control_.has_value());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cursor_->polls(), 0U);
}

// The control loop started through the hook on a relay lane whose reply
// line came in one read with the viewer's first frames.
TEST(HostCaptureThreadsControl, TheControlLoopFirstReadsTheBytesThatCameWithThePairingReply) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(runtime.io_context(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket host_end(runtime.io_context());
  host_end.connect(acceptor.local_endpoint());
  ip::tcp::socket viewer_end(runtime.io_context());
  acceptor.accept(viewer_end);
  std::array<std::uint8_t, 32> to_host{};
  std::array<std::uint8_t, 32> to_viewer{};
  to_host.fill(0x11);
  to_viewer.fill(0x22);
  auto host_cipher = std::make_shared<core::RelayCipher>(to_viewer, to_host);
  auto viewer_cipher = std::make_shared<core::RelayCipher>(to_host, to_viewer);

  // Three sealed input frames; the first and half the second came with "OK".
  const std::vector<std::string> texts{R"({"type":"move","n":0})", R"({"type":"move","n":1})",
                                       R"({"type":"move","n":2})"};
  Bytes wire;
  std::size_t split = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const core::FrameBytes sealed = core::encrypt_relay_frame(
        *viewer_cipher, transport::encode_relay_frame(transport::FRAME_INPUT, Bytes(texts[i].begin(), texts[i].end())));
    if (i == 1) split = wire.size() + sealed.size() / 2;
    wire.insert(wire.end(), sealed.begin(), sealed.end());
  }

  auto input = std::make_shared<test::RecordingInput>();
  HostCaptureThreadsInputs inputs;
  inputs.connection = transport::make_plain_lane_stream(std::move(host_end));
  inputs.pending = Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(split));
  inputs.send_cipher = host_cipher;
  inputs.session_id = "s-9";
  inputs.hub = std::make_shared<CaptureHub>();
  inputs.signals = std::make_shared<video::CaptureSignals>();
  inputs.counters = std::make_shared<CaptureWriterCounters>();
  inputs.hooks.spawn_control_loop = [&runtime, input](boost::asio::any_io_executor executor,
                                                      HostControlLoopStart start) {
    HostControlInputs control;
    control.links.runtime = &runtime;
    control.control_allowed = std::make_shared<std::atomic<bool>>(true);
    control.sinks = make_host_session_sinks({.input = input});
    spawn(executor, "test", run_host_control_loop(std::move(start), std::move(control)));
  };
  auto started = start_host_capture_threads(runtime.executor(), std::move(inputs));
  ASSERT_TRUE(started.has_value()) << started.error();
  boost::asio::write(viewer_end, boost::asio::buffer(wire.data() + split, wire.size() - split));

  ASSERT_TRUE(eventually([&] { return input->seen().size() == texts.size(); })) << input->seen().size();
  EXPECT_EQ(input->seen(), texts);
  transport::drop_relay_bridge(std::move(started->bridge));
}

}  // namespace
}  // namespace kavlud::host_session
