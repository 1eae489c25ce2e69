#include "clipboard/clipboard_worker.hpp"

#include "common/log_capture.hpp"
#include "common/tests/test_time.hpp"

#include "clipboard/tests/fake_clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;
using testing::FakeClipboardState;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + kavlud::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

using testing::bytes;

class ClipboardWorkerTest : public ::testing::Test {
 protected:
  void start(std::size_t capacity = 16) {
    auto [sender, receiver] = transport::make_bridge_queue(capacity);
    receiver_.emplace(std::move(receiver));
    auto [stop, stop_rx] = make_stop_signal();
    stop_ = std::move(stop);
    ClipboardSharingInputs inputs;
    inputs.sender = sender;
    inputs.stop = stop_rx;
    inputs.gate = flag_gate(gate_);
    inputs.open = FakeClipboard::opener(state_);
    inputs.limits = ClipboardWorkerLimits{20ms, 2ms};
    auto started = start_clipboard_sharing(std::move(inputs));
    ASSERT_TRUE(started) << started.error();
    sharing_ = std::move(*started);
  }

  // The next frame's payload within a while, or nothing.
  std::optional<std::string> next(std::chrono::milliseconds limit = 2000ms) {
    auto frame = receiver_->receive_blocking_for(kavlud::testing::scaled(limit));
    if (!frame) return std::nullopt;
    EXPECT_EQ((*frame)[0], 3);
    return std::string(frame->begin() + 5, frame->end());
  }
  std::vector<std::string> lines() {
    return log_.lines("clipboard");
  }
  void receive(std::string_view payload) { sharing_->handle_clipboard_message(bytes(payload)); }

  std::shared_ptr<FakeClipboardState> state_ = std::make_shared<FakeClipboardState>();
  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<transport::BridgeReceiver> receiver_;
  StopSender stop_;
  std::unique_ptr<ClipboardSharing> sharing_;
  LogCapture log_;
};

std::string change(std::string_view text) {
  return R"({"content":")" + std::string(text) + R"(","format":"text/plain","type":"clipboard"})";
}

TEST_F(ClipboardWorkerTest, SendsLocalChangesOnceAndNeverEchoesPeerText) {
  state_->set("first");
  start();
  EXPECT_EQ(next(), change("first"));
  EXPECT_EQ(next(100ms), std::nullopt);  // unchanged: not again
  state_->set("second");
  EXPECT_EQ(next(), change("second"));
  state_->set("second");
  EXPECT_EQ(next(100ms), std::nullopt);

  receive("from the peer");
  ASSERT_TRUE(eventually([&] { return state_->get() == "from the peer"; }));
  EXPECT_EQ(next(150ms), std::nullopt);  // applied text is not sent back

  state_->set(std::string(kMaxClipboardBytes + 1, 'x'));  // too large: not sent, forgets the last text
  EXPECT_EQ(next(100ms), std::nullopt);
  state_->set("from the peer");
  EXPECT_EQ(next(), change("from the peer"));
}

TEST_F(ClipboardWorkerTest, AcknowledgesARequestOnceAndNotAnAcknowledgement) {
  start();
  receive(R"({"type":"clipboard","format":"text/plain","content":"abc","request_id":"r-1"})");
  EXPECT_EQ(next(), R"({"applied":true,"content":"abc","format":"text/plain","request_id":"r-1","type":"clipboard"})");
  EXPECT_EQ(next(100ms), std::nullopt);
  receive(R"({"applied":true,"content":"def","format":"text/plain","request_id":"r-2","type":"clipboard"})");
  ASSERT_TRUE(eventually([&] { return state_->get() == "def"; }));
  EXPECT_EQ(next(100ms), std::nullopt);
}

TEST_F(ClipboardWorkerTest, AFullQueueIsReportedOnceAndTheTextGoesWhenThereIsRoom) {
  state_->set("waiting");
  start(1);
  ASSERT_TRUE(eventually([&] { return receiver_->size() == 1; }));  // "waiting" took the place
  state_->set("next one");
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  std::this_thread::sleep_for(100ms);  // several passes fail the same way
  EXPECT_THAT(lines(), ::testing::ElementsAre("kavlud-clipboard: sync failed, will retry: no available capacity"));
  EXPECT_EQ(next(), change("waiting"));
  EXPECT_EQ(next(), change("next one"));

  state_->fail_reads("read broke");
  ASSERT_TRUE(eventually([&] { return lines().size() == 2; }));
  const int good = state_->good_reads_now();
  state_->fail_reads("");
  ASSERT_TRUE(eventually([&] { return state_->good_reads_now() >= good + 2; }));  // a whole good pass
  state_->fail_reads("read broke");
  ASSERT_TRUE(eventually([&] { return lines().size() == 3; }));  // after a good pass: written again
}

TEST_F(ClipboardWorkerTest, AClosedGateTouchesNothingAndReopeningSendsTheCurrentText) {
  gate_->store(false);
  state_->set("host text");
  start();
  receive("viewer text");
  EXPECT_EQ(next(150ms), std::nullopt);
  EXPECT_EQ(state_->get(), "host text");
  EXPECT_EQ(state_->opens, 0);
  gate_->store(true);
  EXPECT_EQ(next(), change("host text"));
  gate_->store(false);
  ASSERT_TRUE(eventually([&] { return state_->open_now == 0; }));  // the connection is closed
  gate_->store(true);
  EXPECT_EQ(next(), change("host text"));  // a fresh start sends it again
}

TEST_F(ClipboardWorkerTest, StopsWithTheSessionAndWithItsHandle) {
  state_->set("x");
  start();
  ASSERT_TRUE(next());
  stop_.set(true);
  ASSERT_TRUE(eventually([&] { return state_->open_now == 0; }));
  sharing_.reset();  // joins a worker that already ended

  start();
  ASSERT_TRUE(next());
  const auto before = std::chrono::steady_clock::now();
  sharing_.reset();  // wakes and joins
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_EQ(state_->open_now, 0);
}

TEST(ClipboardGates, TheViewerGateWaitsForTheConfirmedCode) {
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  bool confirmed = false;
  const ClipboardGate gate = viewer_gate(enabled, [&] { return confirmed; });
  EXPECT_FALSE(gate());
  confirmed = true;
  EXPECT_TRUE(gate());
  enabled->store(false);
  EXPECT_FALSE(gate());
  EXPECT_FALSE(flag_gate(nullptr)());
}

TEST(ClipboardHooks, TheViewerHookWaitsForTheCodeAndHandsOverItsHandle) {
  auto state = std::make_shared<FakeClipboardState>();
  state->set("viewer text");
  std::atomic<bool> confirmed{false};
  std::shared_ptr<ClipboardSharing> kept;
  auto start = viewer_clipboard_start([&] { return confirmed.load(); }, FakeClipboard::opener(state),
                                      [&](std::shared_ptr<ClipboardSharing> sharing) { kept = std::move(sharing); });
  auto [sender, receiver] = transport::make_bridge_queue(4);
  auto [stop, stop_rx] = make_stop_signal();
  ASSERT_TRUE(start(sender, stop_rx, std::make_shared<std::atomic<bool>>(true)));
  ASSERT_TRUE(kept);
  // Nothing leaves before the user confirmed the code.
  EXPECT_FALSE(receiver.receive_blocking_for(200ms));
  confirmed = true;
  EXPECT_TRUE(receiver.receive_blocking_for(3s));
  kept.reset();
  EXPECT_EQ(state->open_now, 0);
}

}  // namespace
}  // namespace kavlud::clipboard
