// The capture loop's PipeWire capturer over a hand-made stream state: which
// frame it hands out, and when the confirmed one may be handed out again.

#include "pipewire_capture/wayland_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kavlud::pipewire_capture {
namespace {

constexpr std::uint32_t kNode = 44;

// A capturer of node 44 over a stream state that the test drives as the
// PipeWire thread would.
struct Rig {
  Rig() {
    shared_->current_node = kNode;
    shared_->requested_node = kNode;
    shared_->streaming = true;
    auto capture = std::make_unique<PipeWireCapture>();
    capture->shared = shared_;
    capture->node = kNode;
    capture->acked_sequence = 0;
    capturer_ = std::make_unique<WaylandCapturer>(std::move(capture));
  }

  // The PipeWire thread stores a 4 x 4 frame whose bytes are all `value`.
  void deliver(std::uint8_t value) {
    std::lock_guard lock(shared_->frame_mutex);
    shared_->frame.pixels.assign(4 * 4 * 4, value);
    shared_->frame.width = 4;
    shared_->frame.height = 4;
    shared_->frame.node = kNode;
    shared_->frame.generation = shared_->generation;
    ++shared_->frame.sequence;
  }

  // Takes the newest frame and has it delivered and confirmed.
  void send_and_confirm() {
    ASSERT_TRUE(capturer_->take_frame().has_value());
    ASSERT_EQ(capturer_->send_packet([] { return true; }), std::optional<bool>(true));
    capturer_->confirm_frame();
  }

  std::shared_ptr<PipeWireShared> shared_ = std::make_shared<PipeWireShared>();
  std::unique_ptr<WaylandCapturer> capturer_;
};

class PipeWireCapturerTest : public ::testing::Test, protected Rig {};

TEST_F(PipeWireCapturerTest, TheConfirmedFrameCanBeHandedOutAgainWhileItsStreamLives) {
  EXPECT_EQ(capturer_->retake_confirmed_frame().error().message, "no confirmed frame") << "nothing confirmed yet";
  deliver(7);
  send_and_confirm();
  EXPECT_EQ(capturer_->take_frame().error().message, "pipewire frame pending");

  for (int round = 0; round < 2; ++round) {
    auto again = capturer_->retake_confirmed_frame();
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->width, 4u);
    EXPECT_EQ(again->stride, 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(again->pixels.begin(), again->pixels.end()),
              std::vector<std::uint8_t>(64, 7));
    // Handed out again, it goes through the same send and confirmation.
    EXPECT_EQ(capturer_->retake_confirmed_frame().error().message, "no confirmed frame") << "already handed out";
    ASSERT_EQ(capturer_->send_packet([] { return true; }), std::optional<bool>(true));
    EXPECT_TRUE(capturer_->frame_still_current());
  }
  EXPECT_EQ(capturer_->take_frame().error().message, "pipewire frame pending") << "no newer frame came";
}

TEST(PipeWireCapturer, NoConfirmedFrameAfterANewTakeOrAStreamChange) {
  struct Case {
    const char* name;
    void (*after_confirm)(Rig&);
  };
  const Case cases[] = {
      {"a newer frame was taken and not confirmed",
       [](Rig& t) {
         t.deliver(8);
         ASSERT_TRUE(t.capturer_->take_frame().has_value());
         t.capturer_->forget_frame();
       }},
      {"the stream paused and resumed without a frame",
       [](Rig& t) {
         reset_pipewire_frame_state(*t.shared_);
         t.shared_->streaming = true;
       }},
      {"the stream failed", [](Rig& t) { record_pipewire_error(*t.shared_, "gone"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.deliver(7);
    rig.send_and_confirm();
    c.after_confirm(rig);
    auto again = rig.capturer_->retake_confirmed_frame();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, video::StreamFrameError::Kind::would_block);
    EXPECT_FALSE(rig.capturer_->frame_still_current()) << "nothing was left handed out";
  }
}

}  // namespace
}  // namespace kavlud::pipewire_capture
