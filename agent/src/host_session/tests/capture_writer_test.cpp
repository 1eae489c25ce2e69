#include "host_session/capture_writer.hpp"

#include "transport/frame.hpp"
#include "transport/tests/tile_batch_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::host_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::size_t kSealOverhead = 28;

// Records every plaintext frame; can be told to fail from the n-th write on.
class RecordingSink final : public CaptureLaneSink {
 public:
  boost::asio::awaitable<std::optional<std::size_t>> write_frame(std::span<const std::uint8_t> plaintext) override {
    if (fail_from && frames.size() >= *fail_from) co_return std::nullopt;
    frames.emplace_back(plaintext.begin(), plaintext.end());
    co_return plaintext.size() + kSealOverhead;
  }
  void shutdown() noexcept override { shut = true; }

  [[nodiscard]] std::vector<Bytes> of_type(std::uint8_t type) const {
    std::vector<Bytes> out;
    for (const Bytes& f : frames) {
      if (!f.empty() && f[0] == type) out.push_back(f);
    }
    return out;
  }

  std::vector<Bytes> frames;
  std::optional<std::size_t> fail_from;
  bool shut = false;
};

// One writer on a test io_context, with a scripted video-lane answer.
class CaptureWriterTest : public ::testing::Test {
 protected:
  CaptureWriterTest() {
    auto [tx, rx] = transport::make_bridge_queue();
    bridge_tx_ = std::move(tx);
    bridge_rx_ = std::move(rx);
    auto [stop_tx, stop_rx] = make_stop_signal();
    stop_ = std::move(stop_tx);
    stop_rx_ = std::move(stop_rx);
    subscriber_ = subscribe_capture_hub(*hub_);
    limits_.frame_tick = 5ms;
    limits_.keep_alive = 1h;
    limits_.first_frame_wait = 1h;
  }

  void start() {
    HostCaptureWriterInputs in;
    in.hub = hub_;
    in.subscriber = subscriber_;
    in.signals = signals_;
    in.counters = counters_;
    in.offer_video = [this](std::span<const std::uint8_t> frame) {
      offered_.emplace_back(frame.begin(), frame.end());
      return lane_answer_;
    };
    in.lane = sink_;
    in.bridge = std::move(bridge_rx_);
    in.stop_sender = stop_;
    in.stop = stop_rx_;
    in.closed = RelayClosedReport{[this](const std::optional<std::string>& id) { events_.push_back(id); }, session_,
                                  once_, reporting_};
    in.limits = limits_;
    boost::asio::co_spawn(io_, run_host_capture_writer(std::move(in)), [this](const std::exception_ptr& e) {
      ended_ = true;
      if (e) std::rethrow_exception(e);
    });
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(2ms);
    return done();
  }
  void run_for(std::chrono::milliseconds span) {
    (void)run_until([] { return false; }, span);
  }

  std::size_t videos() const { return sink_->of_type(transport::FRAME_VIDEO).size(); }
  // Publishes and waits until the control lane carries one more video frame.
  void deliver_on_control_lane(const Bytes& packet) {
    const std::size_t before = videos();
    publish_capture_frame(*hub_, packet);
    ASSERT_TRUE(run_until([&] { return videos() > before; }));
  }
  // Puts a frame in the slot without notifying, as if the notification was missed.
  void place_silently(const Bytes& packet) {
    std::lock_guard lock(subscriber_->slot_mutex);
    subscriber_->slot = packet;
  }

  boost::asio::io_context io_;
  std::shared_ptr<CaptureHub> hub_ = std::make_shared<CaptureHub>();
  CaptureSubscriber subscriber_;
  std::shared_ptr<video::CaptureSignals> signals_ = std::make_shared<video::CaptureSignals>();
  std::shared_ptr<CaptureWriterCounters> counters_ = std::make_shared<CaptureWriterCounters>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  transport::BridgeSender bridge_tx_;
  transport::BridgeReceiver bridge_rx_;
  StopSender stop_;
  StopReceiver stop_rx_;
  CaptureWriterLimits limits_;
  VideoDispatchResult lane_answer_{};
  std::vector<Bytes> offered_;
  std::optional<std::string> session_ = "s-1";
  std::shared_ptr<std::atomic<bool>> once_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> reporting_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::optional<std::string>> events_;
  bool ended_ = false;
};

TEST_F(CaptureWriterTest, NewestFrameWinsAndTheTickerCoversAMissedNotification) {
  const Bytes old1 = test::partial_batch(1), old2 = test::partial_batch(2), newest = test::partial_batch(3);
  publish_capture_frame(*hub_, old1);
  publish_capture_frame(*hub_, old2);
  publish_capture_frame(*hub_, newest);
  start();
  ASSERT_TRUE(run_until([&] { return videos() == 1; }));
  run_for(20ms);
  ASSERT_EQ(sink_->of_type(transport::FRAME_VIDEO), std::vector<Bytes>{test::video_frame(newest)});
  // The overwritten frames were answered with a slower, keyframe-led capture.
  EXPECT_GE(counters_->frames_coalesced.load(), 1U);
  EXPECT_EQ(signals_->frame_rate_level.load(), 1);
  EXPECT_TRUE(signals_->keyframe_requested.load());
  EXPECT_GE(signals_->wake.counter(), 1U);

  const Bytes silent = test::partial_batch(4);
  place_silently(silent);
  ASSERT_TRUE(run_until([&] { return videos() == 2; }));
  EXPECT_EQ(sink_->of_type(transport::FRAME_VIDEO).back(), test::video_frame(silent));
  EXPECT_TRUE(sink_->of_type(transport::FRAME_SEQUENCE_FLOOR).empty());
}

TEST_F(CaptureWriterTest, FirstFullFrameWaitsForAVideoLaneThenGoesOnTheControlLane) {
  limits_.first_frame_wait = 60ms;
  const Bytes first = test::full_frame_batch(1, 2), later = test::full_frame_batch(2, 2);
  publish_capture_frame(*hub_, first);
  start();
  ASSERT_TRUE(run_until([&] { return !offered_.empty(); }));
  publish_capture_frame(*hub_, later);  // must not replace the waiting first frame
  run_for(20ms);
  EXPECT_EQ(videos(), 0U);
  ASSERT_TRUE(run_until([&] { return videos() >= 1; }));
  EXPECT_EQ(sink_->of_type(transport::FRAME_VIDEO).front(), test::video_frame(first));
  EXPECT_EQ(counters_->video_bytes_sent.load() >= test::video_frame(first).size() + kSealOverhead, true);
  // Once the first frame is out, the next one follows without waiting.
  ASSERT_TRUE(run_until([&] { return videos() == 2; }, 40ms));
  EXPECT_EQ(sink_->of_type(transport::FRAME_VIDEO).back(), test::video_frame(later));
}

TEST_F(CaptureWriterTest, AFrameTakenByAVideoLaneIsFollowedByItsSequenceFloor) {
  lane_answer_ = {VideoDispatchStatus::sent_with_frame_id, 7};
  const Bytes first = test::full_frame_batch(7, 2);
  publish_capture_frame(*hub_, first);
  start();
  ASSERT_TRUE(run_until([&] { return !sink_->frames.empty(); }));
  EXPECT_EQ(sink_->frames.front(), (Bytes{13, 0, 0, 0, 4, 0, 0, 0, 7}));
  EXPECT_EQ(videos(), 0U);
  EXPECT_EQ(counters_->video_bytes_sent.load(), test::video_frame(first).size());
  EXPECT_EQ(counters_->transport_bytes_sent.load(), 9 + kSealOverhead);

  // Taken without a frame id: no floor.
  lane_answer_ = {VideoDispatchStatus::sent, 0};
  publish_capture_frame(*hub_, test::partial_batch(8));
  ASSERT_TRUE(run_until([&] { return offered_.size() == 2; }));
  run_for(10ms);
  EXPECT_EQ(sink_->frames.size(), 1U);
}

TEST_F(CaptureWriterTest, SizesAtTheRelayFrameLimitAndAtTheHubLimit) {
  lane_answer_ = {VideoDispatchStatus::sent, 0};
  publish_capture_frame(*hub_, test::full_frame_batch(1, 2));  // clears the first-frame rule
  start();
  ASSERT_TRUE(run_until([&] { return offered_.size() == 1; }));
  lane_answer_ = {};

  const Bytes exact = test::full_frame_batch_sized(2, 2, transport::kMaxRelayFrameSize);
  deliver_on_control_lane(exact);
  EXPECT_EQ(sink_->of_type(transport::FRAME_VIDEO).back().size(), transport::kMaxRelayFrameSize);

  const Bytes over = test::full_frame_batch_sized(3, 2, transport::kMaxRelayFrameSize + 1);
  const std::size_t before = sink_->frames.size();
  publish_capture_frame(*hub_, over);
  ASSERT_TRUE(run_until([&] { return sink_->frames.size() == before + 2; }));
  for (std::size_t i = before; i < sink_->frames.size(); ++i) {
    EXPECT_EQ(sink_->frames[i][0], transport::FRAME_VIDEO);
    EXPECT_LE(sink_->frames[i].size(), transport::kMaxRelayFrameSize);
  }

  struct Refused {
    const char* what;
    Bytes packet;
  };
  const std::vector<Refused> refused{{"over the hub limit", Bytes(transport::kMaxCaptureFrameBytes + 1, 0x11)},
                                     {"long and no full frame", Bytes(5'000'000, 0x22)}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const std::uint64_t coalesced = counters_->frames_coalesced.load();
    const std::size_t written = sink_->frames.size();
    publish_capture_frame(*hub_, r.packet);
    ASSERT_TRUE(run_until([&] { return counters_->frames_coalesced.load() == coalesced + 1; }));
    run_for(10ms);
    EXPECT_EQ(sink_->frames.size(), written);
  }
  // A long full frame is accepted and goes out in strips.
  const std::size_t written = sink_->frames.size();
  publish_capture_frame(*hub_, test::full_frame_batch(9, 4, 5'000'000));
  ASSERT_TRUE(run_until([&] { return sink_->frames.size() == written + 4; }));
}

TEST_F(CaptureWriterTest, CongestionRaisesTheLevelAndTwentyGoodSendsLowerIt) {
  signals_->frame_rate_level = 3;
  publish_capture_frame(*hub_, test::partial_batch(0));
  start();
  ASSERT_TRUE(run_until([&] { return videos() == 1; }));
  for (std::uint32_t i = 1; i < 19; ++i) deliver_on_control_lane(test::partial_batch(i));
  EXPECT_EQ(signals_->frame_rate_level.load(), 3);
  deliver_on_control_lane(test::partial_batch(19));
  EXPECT_EQ(signals_->frame_rate_level.load(), 2);

  // Ten good sends, then an overwritten frame: the count starts over, the
  // frame that replaced it being the first of the new twenty.
  for (std::uint32_t i = 0; i < 10; ++i) deliver_on_control_lane(test::partial_batch(i));
  publish_capture_frame(*hub_, test::partial_batch(100));
  deliver_on_control_lane(test::partial_batch(101));
  EXPECT_EQ(signals_->frame_rate_level.load(), 3);
  for (std::uint32_t i = 0; i < 18; ++i) deliver_on_control_lane(test::partial_batch(i));
  EXPECT_EQ(signals_->frame_rate_level.load(), 3);
  deliver_on_control_lane(test::partial_batch(19));
  EXPECT_EQ(signals_->frame_rate_level.load(), 2);

  // Never above 4.
  signals_->frame_rate_level = 4;
  for (int i = 0; i < 3; ++i) {
    publish_capture_frame(*hub_, test::partial_batch(200));
    deliver_on_control_lane(test::partial_batch(201));
  }
  EXPECT_EQ(signals_->frame_rate_level.load(), 4);
}

TEST_F(CaptureWriterTest, KeepAlivesStartOnePeriodInAndBridgeFramesPassThrough) {
  limits_.keep_alive = 40ms;
  const auto started = std::chrono::steady_clock::now();
  start();
  const Bytes cursor = transport::encode_relay_frame(transport::FRAME_CURSOR, Bytes{'{', '}'});
  ASSERT_EQ(bridge_tx_.try_send(Bytes(cursor)), SendStatus::sent);
  ASSERT_TRUE(run_until([&] { return sink_->of_type(transport::FRAME_KEEPALIVE).size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_EQ(sink_->frames.front(), cursor);
  EXPECT_EQ(sink_->of_type(transport::FRAME_KEEPALIVE).front(), (Bytes{14, 0, 0, 0, 0}));

  // A closed bridge queue ends nothing: keep-alives and video go on.
  bridge_tx_ = transport::BridgeSender{};
  ASSERT_TRUE(run_until([&] { return sink_->of_type(transport::FRAME_KEEPALIVE).size() == 2; }));
  deliver_on_control_lane(test::partial_batch(1));
  EXPECT_FALSE(ended_);
}

TEST_F(CaptureWriterTest, AStopFromElsewhereShutsTheWriteHalfWithoutAnEvent) {
  start();
  run_for(10ms);
  stop_.set(true);
  ASSERT_TRUE(run_until([&] { return ended_; }));
  EXPECT_TRUE(sink_->shut);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(once_->load());
  EXPECT_FALSE(capture_hub_is_active(*hub_));
}

TEST_F(CaptureWriterTest, AFailedWriteReportsRelayClosedOncePerSessionAndStopsTheSession) {
  sink_->fail_from = 0;
  publish_capture_frame(*hub_, test::partial_batch(1));
  start();
  ASSERT_TRUE(run_until([&] { return ended_; }));
  EXPECT_EQ(events_, (std::vector<std::optional<std::string>>{"s-1"}));
  EXPECT_TRUE(stop_rx_.get());
  EXPECT_FALSE(sink_->shut);
  EXPECT_FALSE(capture_hub_is_active(*hub_));

  // A second failure in the same session stays silent.
  RelayClosedReport again{[this](const std::optional<std::string>& id) { events_.push_back(id); }, session_, once_,
                          reporting_};
  emit_relay_closed(again);
  EXPECT_EQ(events_.size(), 1U);
}

TEST(RelayClosedEvent, WithoutReportingTheFlagIsClearedSilently) {
  std::vector<std::optional<std::string>> events;
  auto once = std::make_shared<std::atomic<bool>>(true);
  auto reporting = std::make_shared<std::atomic<bool>>(false);
  RelayClosedReport report{[&](const std::optional<std::string>& id) { events.push_back(id); }, std::nullopt, once,
                           reporting};
  emit_relay_closed(report);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(once->load());
  reporting->store(true);
  emit_relay_closed(report);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace kavlud::host_session
