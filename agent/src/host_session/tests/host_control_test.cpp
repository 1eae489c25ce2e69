#include "host_session/host_control.hpp"

#include "common/log_capture.hpp"

#include "common/channel.hpp"
#include "common/tests/recording_events.hpp"
#include "host_session/tests/host_sink_fakes.hpp"
#include "transport/frame.hpp"
#include "transport/tests/frame_reader_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace kavlud::host_session {
namespace {

using testing::Bytes;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The lane as the loop reads it: chunks the test pushes, the end when the
// test drops its sender.
class ScriptedSource final : public transport::LaneByteSource {
 public:
  explicit ScriptedSource(Receiver<Bytes> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (pending_.empty()) {
      std::optional<Bytes> chunk = co_await chunks_.receive();
      if (!chunk) co_return std::size_t{0};
      pending_ = std::move(*chunk);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

 private:
  Receiver<Bytes> chunks_;
  Bytes pending_;
};

struct FakeDisplays final : HostDisplayControl {
  std::vector<video::DisplayInfo> list_capture_displays() override { return displays; }
  std::uint32_t selected_display_index() override { return selected; }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    selections.push_back(index);
    if (index >= displays.size()) return std::unexpected(std::string("Invalid display index"));
    selected = index;
    return {};
  }
  std::vector<video::DisplayInfo> displays{{0, 1920, 1080, 0, 0, "Display 1", true},
                                           {1, 1280, 1024, 1920, 0, "Display 2", false}};
  std::uint32_t selected = 0;
  std::vector<std::uint32_t> selections;
};

struct FakeFiles final : HostFileTransfer {
  boost::asio::awaitable<bool> handle_file_transfer_control(std::string text) override {
    offered.push_back(text);
    co_return text.find("host-takes") != std::string::npos;
  }
  void handle_file_chunk_frame(const std::optional<std::string>& session, Bytes payload) override {
    chunks.emplace_back(session, std::move(payload));
  }
  void record_file_ack(std::string_view text) override { acks.emplace_back(text); }
  std::expected<nlohmann::json, std::string> handle_fs_request(const FsRequestHead& head, std::string_view) override {
    if (head.id.starts_with("hold")) release.wait();
    if (head.id == "fails") return std::unexpected(std::string("disk gone"));
    if (head.id == "huge") return nlohmann::json{{"blob", std::string(transport::kMaxRelayPayload + 1, 'x')}};
    return nlohmann::json{{"type", head.kind + "-result"}, {"id", head.id}};
  }
  // Requests whose id starts with "hold" are answered once this is set.
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::vector<std::string> offered;
  std::vector<std::pair<std::optional<std::string>, Bytes>> chunks;
  std::vector<std::string> acks;
};

struct FakeBackground final : HostBackground {
  std::optional<Bytes> detect_wallpaper() override { return wallpaper; }
  Bytes solid_color_thumbnail(std::uint8_t r, std::uint8_t g, std::uint8_t b) override {
    solid = {r, g, b};
    return {0xFF, 0xD8, r, g, b};
  }
  std::optional<Bytes> wallpaper;
  std::array<std::uint8_t, 3> solid{};
};

using testing::RecordingEvents;

class HostControlTest : public ::testing::Test {
 protected:
  HostControlTest() {
    auto [tx, rx] = make_channel<Bytes>(1024);
    lane = std::move(tx);
    source = std::make_unique<ScriptedSource>(std::move(rx));
    reader =
        std::make_unique<transport::FrameReaderState>(*source, std::span<const std::uint8_t>{}, peers.reader, nullptr);
    auto [btx, brx] = transport::make_bridge_queue();
    bridge->sender = std::move(btx);
    bridge_rx = std::move(brx);
    inputs.links.runtime = &runtime;
    inputs.links.events = &events;
    inputs.session_id = "s-1";
    inputs.control_allowed = control;
    inputs.links.capture = capture;
    inputs.links.bridge = bridge;
    inputs.bridges = bridges;
    inputs.sinks = make_host_session_sinks(
        {.input = input, .clipboard = clipboard, .displays = displays, .files = files, .background = background});
    inputs.relay_closed_once = closed_once;
    inputs.relay_closed_reporting = reporting;
  }

  void send(std::uint8_t type, const Bytes& payload) {
    ASSERT_EQ(lane.try_send(peers.seal(type, payload)), SendStatus::sent);
  }
  void send(std::uint8_t type, std::string_view text) { send(type, bytes_of(text)); }

  // Closes the lane and runs the loop to its end.
  void run_to_lane_end() {
    lane = Sender<Bytes>();
    auto [stop_tx, stop_rx] = make_stop_signal();
    stop_sender = stop_tx;
    runtime.block_on(relay_host_control_loop(*reader, stop_rx, stop_tx, inputs));
  }

  // The frames on the bridge queue so far.
  std::vector<transport::RelayFrame> bridge_frames() {
    std::vector<transport::RelayFrame> out;
    while (auto frame = bridge_rx.try_receive()) {
      auto view = transport::parse_relay_frame(*frame);
      EXPECT_TRUE(view);
      if (view) out.push_back(transport::RelayFrame{view->type, Bytes(view->payload.begin(), view->payload.end())});
    }
    return out;
  }
  transport::RelayFrame next_bridge_frame() {
    auto frame = bridge_rx.receive_blocking_for(2s);
    EXPECT_TRUE(frame);
    if (!frame) return {};
    auto view = transport::parse_relay_frame(*frame);
    return transport::RelayFrame{view->type, Bytes(view->payload.begin(), view->payload.end())};
  }

  std::vector<std::string> event_names() { return events.names(); }

  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  testing::LanePeers peers;
  Sender<Bytes> lane;
  std::unique_ptr<ScriptedSource> source;
  std::unique_ptr<transport::FrameReaderState> reader;
  transport::RelayHandle bridge = transport::make_relay_handle();
  transport::BridgeReceiver bridge_rx;
  StopSender stop_sender;
  RecordingEvents events;
  std::shared_ptr<std::atomic<bool>> control = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<video::CaptureSignals> capture = std::make_shared<video::CaptureSignals>();
  std::shared_ptr<HostBridgeList> bridges = std::make_shared<HostBridgeList>();
  // Input texts holding "bad" fail as an injector's invalid event does.
  std::shared_ptr<test::RecordingInput> input = std::make_shared<test::RecordingInput>("bad");
  std::shared_ptr<test::RecordingClipboard> clipboard = std::make_shared<test::RecordingClipboard>();
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeBackground> background = std::make_shared<FakeBackground>();
  std::shared_ptr<std::atomic<bool>> closed_once = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> reporting = std::make_shared<std::atomic<bool>>(true);
  LogCapture log;
  HostControlInputs inputs;
};

TEST_F(HostControlTest, OnlyTheFirstInputFrameIsAnsweredAndLaterFailuresOnlyLogged) {
  send(transport::FRAME_INPUT, R"({"type":"move"})");
  send(transport::FRAME_INPUT, R"({"type":"bad"})");
  send(transport::FRAME_INPUT, Bytes{0xC3, 0x28});  // not UTF-8: dropped unseen
  send(transport::FRAME_INPUT, R"({"type":"key"})");
  run_to_lane_end();
  ASSERT_EQ(input->calls.size(), 3u);
  EXPECT_EQ(input->calls[0], (std::pair<std::string, bool>{R"({"type":"move"})", true}));
  const auto frames = bridge_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, transport::FRAME_INPUT_STATUS);
  EXPECT_EQ(text_of(frames[0].payload), R"({"ok":true,"message":"Input accepted by the remote system"})");
  EXPECT_EQ(log.lines("input"),
            (std::vector<std::string>{"kavlud-input: remote injection status ok=true: Input accepted by the remote system",
                                      "kavlud-input: remote injection failed: Invalid input event"}));
  EXPECT_EQ(capture->wake.counter(), 4u);  // every input frame wakes the capture, the dropped one too
}

TEST_F(HostControlTest, ViewOnlySessionAnswersOnceAndIgnoresClipboard) {
  control->store(false);
  send(transport::FRAME_CLIPBOARD, R"({"text":"secret"})");
  send(transport::FRAME_INPUT, R"({"type":"move"})");
  send(transport::FRAME_INPUT, R"({"type":"move"})");
  run_to_lane_end();
  EXPECT_TRUE(clipboard->messages.empty());
  const auto frames = bridge_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text_of(frames[0].payload),
            R"({"ok":false,"message":"The remote computer only allows viewing in this session"})");
  EXPECT_EQ(log.lines("input").size(), 2u);  // the status line, then one failure line for the second frame
}

TEST_F(HostControlTest, ClipboardKeyframeAndIgnoredTypesReachTheRightPlace) {
  send(transport::FRAME_CLIPBOARD, R"({"text":"hi"})");
  for (std::uint8_t ignored :
       std::initializer_list<std::uint8_t>{transport::FRAME_VIDEO, transport::FRAME_CURSOR,
                                           transport::FRAME_SEQUENCE_FLOOR, transport::FRAME_INPUT_STATUS, 0, 200})
    send(ignored, "x");
  send(transport::FRAME_KEYFRAME_REQUEST, Bytes{});
  send(transport::FRAME_FILE_CHUNK, Bytes{1, 2, 3});
  run_to_lane_end();
  ASSERT_EQ(clipboard->messages.size(), 1u);
  EXPECT_EQ(text_of(clipboard->messages[0]), R"({"text":"hi"})");
  EXPECT_TRUE(capture->keyframe_requested.load());
  EXPECT_EQ(capture->wake.counter(), 1u);  // the clipboard frame; the keyframe request does not wake
  ASSERT_EQ(files->chunks.size(), 1u);
  EXPECT_EQ(files->chunks[0], (std::pair<std::optional<std::string>, Bytes>{"s-1", Bytes{1, 2, 3}}));
  EXPECT_TRUE(bridge_frames().empty());
  EXPECT_TRUE(input->calls.empty());
}

TEST_F(HostControlTest, DisplayRequestsSelectionsAndBadMessages) {
  send(transport::FRAME_DISPLAY, "{not json");
  send(transport::FRAME_DISPLAY, Bytes{0xFF, 0xFE});
  auto list_msg = video::build_display_message(video::DisplayList{{}, 0, false, std::nullopt}).value();
  send(transport::FRAME_DISPLAY, list_msg);  // a list from the viewer is dropped
  send(transport::FRAME_DISPLAY, video::build_display_message(video::DisplayListRequest{}).value());
  send(transport::FRAME_DISPLAY, video::build_display_message(video::SelectDisplay{7}).value());
  run_to_lane_end();
  EXPECT_EQ(displays->selections, std::vector<std::uint32_t>{7});
  const auto frames = bridge_frames();
  ASSERT_EQ(frames.size(), 2u);
  const video::DisplayMessage expected = video::DisplayList{displays->displays, 0, false, std::nullopt};
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.type, transport::FRAME_DISPLAY);
    EXPECT_EQ(video::parse_display_message(frame.payload).value(), expected);
  }
  EXPECT_EQ(log.lines("relay"), std::vector<std::string>{"kavlud-relay: viewer requested display 7, but the current "
                                                         "host display list has no such monitor"});
  EXPECT_FALSE(capture->keyframe_requested.load());
}

TEST_F(HostControlTest, ASelectionIsPublishedToEveryBridgeOfTheHost) {
  auto other = transport::make_relay_handle();
  auto [otx, orx] = transport::make_bridge_queue();
  other->sender = std::move(otx);
  bridges->handles = {bridge, other};
  send(transport::FRAME_DISPLAY, video::build_display_message(video::SelectDisplay{1}).value());
  run_to_lane_end();
  const video::DisplayMessage expected = video::DisplayList{displays->displays, 1, false, std::nullopt};
  const auto frames = bridge_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(video::parse_display_message(frames[0].payload).value(), expected);
  auto theirs = orx.try_receive();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(video::parse_display_message(transport::parse_relay_frame(*theirs)->payload).value(), expected);
  EXPECT_TRUE(capture->keyframe_requested.load());
  EXPECT_EQ(capture->wake.counter(), 1u);
}

TEST_F(HostControlTest, BackgroundRequestsOnlyWithAnEmptyPayload) {
  send(transport::FRAME_BACKGROUND, Bytes{0});
  run_to_lane_end();
  EXPECT_FALSE(bridge_rx.receive_blocking_for(50ms));
}

TEST_F(HostControlTest, BackgroundFallsBackToTheSolidColour) {
  send(transport::FRAME_BACKGROUND, Bytes{});
  run_to_lane_end();
  const transport::RelayFrame frame = next_bridge_frame();
  EXPECT_EQ(frame.type, transport::FRAME_BACKGROUND);
  EXPECT_EQ(frame.payload, (Bytes{0xFF, 0xD8, 58, 54, 72}));
}

TEST_F(HostControlTest, FileControlRouting) {
  send(transport::FRAME_FILE_META, R"({"type":"host-takes"})");       // consumed by the host-side handler
  send(transport::FRAME_FILE_META, R"({"type":"fs-list","id":""})");  // no id: to the windows
  send(transport::FRAME_FILE_ACK, R"({"type":"file-ack","id":"t","offset":5})");
  send(transport::FRAME_FILE_DONE, "done");
  send(transport::FRAME_FILE_CANCEL, "cancel");
  send(transport::FRAME_FILE_CANCEL, Bytes{0xC0, 0x80});  // not UTF-8: dropped
  run_to_lane_end();
  EXPECT_EQ(files->offered.size(), 5u);
  EXPECT_EQ(files->acks, std::vector<std::string>{R"({"type":"file-ack","id":"t","offset":5})"});
  // The four file events go to the file side's window alone.
  const auto emitted = events.events_to(kFileSideWindow);
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted[0].first, "file-transfer-meta");
  EXPECT_EQ(emitted[0].second, (nlohmann::json{{"session_id", "s-1"}, {"body", R"({"type":"fs-list","id":""})"}}));
  EXPECT_EQ(emitted[1].first, "file-transfer-ack");
  EXPECT_EQ(emitted[2].first, "file-transfer-done");
  EXPECT_EQ(emitted[3].first, "file-transfer-cancel");
  EXPECT_EQ(event_names(), std::vector<std::string>{"relay-closed"});
}

TEST_F(HostControlTest, FileSystemRequestsAreAnsweredBySideTasks) {
  send(transport::FRAME_FILE_META, R"({"type":"fs-roots","id":"r1"})");
  run_to_lane_end();
  transport::RelayFrame answer = next_bridge_frame();
  EXPECT_EQ(answer.type, transport::FRAME_FILE_META);
  EXPECT_EQ(nlohmann::json::parse(text_of(answer.payload)),
            (nlohmann::json{{"type", "fs-roots-result"}, {"id", "r1"}}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"relay-closed"});  // not shown to the windows
}

TEST_F(HostControlTest, FileSystemFailuresAndOversizedAnswers) {
  send(transport::FRAME_FILE_META, R"({"type":"fs-walk","id":"fails"})");
  send(transport::FRAME_FILE_META, R"({"type":"fs-list","id":"huge"})");
  run_to_lane_end();
  transport::RelayFrame answer = next_bridge_frame();
  EXPECT_EQ(text_of(answer.payload), R"({"type":"fs-walk-result","id":"fails","error":"disk gone"})");
  for (int i = 0; i < 200; ++i) {
    if (!log.lines("file-transfer").empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.lines("file-transfer"),
            std::vector<std::string>{
                "kavlud-file-transfer: filesystem response failed: The file transfer packet is too large"});
}

// A viewer that sends request after request never holds more than a few
// blocking threads: the ones past the bound are refused at once.
TEST_F(HostControlTest, FileSystemRequestsInFlightAreBounded) {
  constexpr int kSent = 10;
  for (int n = 0; n < kSent; ++n) {
    send(transport::FRAME_FILE_META, R"({"type":"fs-walk","id":"hold-)" + std::to_string(n) + R"(","paths":["/"]})");
  }
  run_to_lane_end();
  // Every refusal was sent by the loop itself, before it ended.
  std::vector<transport::RelayFrame> refused = bridge_frames();
  EXPECT_EQ(refused.size(), kSent - kMaxFsRequestsInFlight);
  for (const transport::RelayFrame& frame : refused) {
    nlohmann::json body = nlohmann::json::parse(text_of(frame.payload));
    EXPECT_EQ(body["type"], "fs-walk-result");
    EXPECT_EQ(body["error"], kFsRequestsBusy);
  }
  files->released.set_value();
  std::set<std::string> answered;
  for (std::size_t n = 0; n < kMaxFsRequestsInFlight; ++n) {
    answered.insert(nlohmann::json::parse(text_of(next_bridge_frame().payload))["id"].get<std::string>());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"hold-0", "hold-1", "hold-2", "hold-3"}));
  // The places are free again once the answers are out.
  for (int i = 0; i < 500 && inputs.fs_requests_in_flight->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inputs.fs_requests_in_flight->load(), 0U);
}

TEST(ReadFsRequestHead, RecognisesOnlyTheThreeKindsWithAnId) {
  EXPECT_EQ(read_fs_request_head(R"({"type":"fs-list","id":"a","path":"/"})")->kind, "fs-list");
  EXPECT_EQ(read_fs_request_head(R"({"id":"b","type":"fs-walk"})")->id, "b");
  for (std::string_view text :
       {R"({"type":"fs-list","id":""})", R"({"type":"fs-list"})", R"({"type":"fs-open","id":"a"})",
        R"({"type":"fs-list","id":3})", R"(["fs-list","a"])", "{"})
    EXPECT_FALSE(read_fs_request_head(text)) << text;
}

// The loop on the runtime, with a future for its end.
struct RunningLoop {
  std::future<void> done;
  StopSender stop;
};

RunningLoop start_loop(Runtime& runtime, transport::FrameReaderState& reader, HostControlInputs inputs) {
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto promise = std::make_shared<std::promise<void>>();
  RunningLoop running{promise->get_future(), stop_tx};
  auto body = [](transport::FrameReaderState& r, StopReceiver rx, StopSender tx, HostControlInputs in,
                 std::shared_ptr<std::promise<void>> p) -> boost::asio::awaitable<void> {
    co_await relay_host_control_loop(r, std::move(rx), std::move(tx), std::move(in));
    p->set_value();
  };
  spawn(runtime, "test", body(reader, stop_rx, stop_tx, std::move(inputs), promise));
  return running;
}

// A host without its subsystems: every frame is ignored, nothing goes back
// and nothing reaches the fakes; file frames still reach the windows.
TEST_F(HostControlTest, AHostWithoutSubsystemsIgnoresTheirFrames) {
  inputs.sinks = std::make_shared<HostSessionSinks>();
  send(transport::FRAME_INPUT, R"({"type":"move"})");
  send(transport::FRAME_CLIPBOARD, R"({"text":"hi"})");
  send(transport::FRAME_DISPLAY, video::build_display_message(video::DisplayListRequest{}).value());
  send(transport::FRAME_DISPLAY, video::build_display_message(video::SelectDisplay{0}).value());
  send(transport::FRAME_BACKGROUND, Bytes{});
  send(transport::FRAME_FILE_META, R"({"type":"fs-roots","id":"r1"})");
  send(transport::FRAME_FILE_ACK, R"({"type":"file-ack","id":"t","offset":5})");
  send(transport::FRAME_FILE_CHUNK, Bytes{1, 2, 3});
  run_to_lane_end();
  EXPECT_FALSE(bridge_rx.receive_blocking_for(100ms));
  EXPECT_TRUE(input->calls.empty());
  EXPECT_TRUE(clipboard->messages.empty());
  EXPECT_TRUE(files->offered.empty());
  EXPECT_TRUE(files->acks.empty());
  EXPECT_TRUE(files->chunks.empty());
  EXPECT_TRUE(displays->selections.empty());
  EXPECT_EQ(event_names(), std::vector<std::string>{"relay-closed"});
  const auto to_files = events.events_to(kFileSideWindow);
  ASSERT_EQ(to_files.size(), 2u);
  EXPECT_EQ(to_files[0].first, "file-transfer-meta");
  EXPECT_EQ(to_files[1].first, "file-transfer-ack");
  EXPECT_EQ(capture->wake.counter(), 2u);  // input and clipboard frames still wake the capture
}

TEST_F(HostControlTest, SilenceEndsTheLoopOnlyAfterAKeepAlive) {
  inputs.limits = HostControlLimits{.tick = 10ms, .silence = 80ms};
  // Without a keep-alive, silence never ends it; the stop signal does, quietly.
  RunningLoop quiet = start_loop(runtime, *reader, inputs);
  send(transport::FRAME_VIDEO, "x");
  EXPECT_EQ(quiet.done.wait_for(300ms), std::future_status::timeout);
  quiet.stop.set(true);
  ASSERT_EQ(quiet.done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(event_names().empty());
  EXPECT_FALSE(closed_once->load());

  closed_once->store(true);
  RunningLoop watched = start_loop(runtime, *reader, inputs);
  const auto started = std::chrono::steady_clock::now();
  send(transport::FRAME_KEEPALIVE, Bytes{});
  ASSERT_EQ(watched.done.wait_for(2s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 80ms);
  EXPECT_TRUE(watched.stop.get());  // the other lane tasks are told to end
  EXPECT_EQ(event_names(), std::vector<std::string>{"relay-closed"});
}

// Hands out its chunks one per read, each after a pause that cancellation
// cannot cut short: a read the loop has started always completes with its
// bytes, as a socket read does when they arrive just as a tick fires.
class UncancellableSource final : public transport::LaneByteSource {
 public:
  UncancellableSource(std::vector<Bytes> chunks, std::chrono::microseconds pause)
      : chunks_(std::move(chunks)), pause_(pause) {}
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (next_ == chunks_.size()) co_return std::size_t{0};
    if (offset_ == 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause_);
      co_await timer.async_wait(
          boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }
    const Bytes& chunk = chunks_[next_];
    const std::size_t n = std::min(buffer.size(), chunk.size() - offset_);
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    if (offset_ == chunk.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return n;
  }

 private:
  std::vector<Bytes> chunks_;
  std::chrono::microseconds pause_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

TEST_F(HostControlTest, FramesThatArriveAsTheTickFiresAreAllHandled) {
  // Ticks far more often than frames arrive: nearly every read is still
  // under way when a tick is due.
  inputs.limits = HostControlLimits{.tick = 200us, .silence = 10s};
  constexpr int kFrames = 100;
  std::vector<Bytes> chunks;
  std::vector<std::string> sent;
  for (int i = 0; i < kFrames; ++i) {
    sent.push_back(R"({"type":"move","n":)" + std::to_string(i) + "}");
    chunks.push_back(peers.seal(transport::FRAME_INPUT, bytes_of(sent.back())));
  }
  UncancellableSource slow(std::move(chunks), 1ms);
  transport::FrameReaderState slow_reader(slow, std::span<const std::uint8_t>{}, peers.reader, nullptr);
  auto [stop_tx, stop_rx] = make_stop_signal();
  runtime.block_on(relay_host_control_loop(slow_reader, stop_rx, stop_tx, inputs));
  std::vector<std::string> seen;
  for (const auto& [text, allowed] : input->calls) seen.push_back(text);
  EXPECT_EQ(seen, sent);
}

TEST_F(HostControlTest, LaneEndReportsOnceOnlyWhenReporting) {
  run_to_lane_end();
  EXPECT_EQ(event_names(), std::vector<std::string>{"relay-closed"});
  EXPECT_EQ(events.events()[0].second, (nlohmann::json{{"session_id", "s-1"}}));
  EXPECT_TRUE(stop_sender.get());
  EXPECT_FALSE(closed_once->load());
}

TEST_F(HostControlTest, LaneEndWithoutReportingClearsTheFlagQuietly) {
  reporting->store(false);
  inputs.session_id.reset();
  run_to_lane_end();
  EXPECT_TRUE(event_names().empty());
  EXPECT_FALSE(closed_once->load());
}

}  // namespace
}  // namespace kavlud::host_session
