#include "displays/display_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace kavlud::displays {
namespace {

using Clock = DisplayGate::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

video::DisplayInfo display(std::uint32_t index, std::uint32_t width, std::uint32_t height, std::int32_t x = 0,
                           std::int32_t y = 0) {
  return video::DisplayInfo{index, width, height, x, y, video::display_label(index), index == 0};
}

const std::vector<video::DisplayInfo> one_full_hd = {display(0, 1920, 1080)};
const std::vector<video::DisplayInfo> two_displays = {display(0, 1920, 1080), display(1, 1280, 1024, 1920, 0)};

// A gate on a hand-driven clock.
class DisplayGateTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point{} + seconds(1000);
  DisplayGate gate_{DisplayGateLimits{}, [this] { return now_; }};

  // Shows one frame of the current generation; returns whether it was shown.
  bool show_frame() {
    bool shown = false;
    const bool result = gate_.present_if_current(gate_.display_gate_generation(), 1, [&](int) { shown = true; });
    EXPECT_EQ(result, shown);
    return result;
  }
};

TEST_F(DisplayGateTest, TheFirstUsableListOpensTheGateAndAnEqualListChangesNothing) {
  const std::uint64_t start = gate_.display_gate_generation();
  gate_.reset_display_gate(std::nullopt);
  EXPECT_FALSE(gate_.display_gate_is_ready());

  EXPECT_TRUE(gate_.apply_display_list_to_gate(0, one_full_hd, false, std::nullopt));
  EXPECT_TRUE(gate_.display_gate_is_ready());
  EXPECT_TRUE(gate_.is_display_active_in_gate(0));
  EXPECT_FALSE(gate_.is_display_active_in_gate(1));
  EXPECT_EQ(gate_.display_gate_generation(), start + 2);

  EXPECT_FALSE(gate_.apply_display_list_to_gate(0, one_full_hd, false, std::nullopt));
  EXPECT_EQ(gate_.display_gate_generation(), start + 2);

  EXPECT_FALSE(gate_.display_gate_is_presenting());
  EXPECT_TRUE(show_frame());
  EXPECT_TRUE(gate_.display_gate_is_presenting());
}

TEST_F(DisplayGateTest, ListChangesCloseTheGate) {
  struct Case {
    const char* name;
    std::uint32_t active;
    std::vector<video::DisplayInfo> displays;
    bool locked;
    std::optional<std::uint32_t> floor;
    bool ready_after;
  };
  const std::vector<Case> cases = {
      {"screen locked", 0, one_full_hd, true, std::nullopt, true},
      {"floor given", 0, one_full_hd, false, 7u, true},
      {"other active display", 1, two_displays, false, std::nullopt, true},
      {"geometry changed", 0, {display(0, 2560, 1440)}, false, std::nullopt, true},
      {"origin moved", 0, {display(0, 1920, 1080, 0, -10)}, false, std::nullopt, true},
      {"zero width", 0, {display(0, 0, 1080)}, false, std::nullopt, false},
      {"active not listed", 3, two_displays, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    gate_.reset_display_gate(std::nullopt);
    ASSERT_TRUE(gate_.apply_display_list_to_gate(0, one_full_hd, false, std::nullopt));
    ASSERT_TRUE(show_frame());
    const std::uint64_t before = gate_.display_gate_generation();

    EXPECT_TRUE(gate_.apply_display_list_to_gate(c.active, c.displays, c.locked, c.floor)) << c.name;
    EXPECT_EQ(gate_.display_gate_generation(), before + 1) << c.name;
    EXPECT_FALSE(gate_.display_gate_is_presenting()) << c.name;
    EXPECT_EQ(gate_.display_gate_is_ready(), c.ready_after) << c.name;
  }
}

TEST_F(DisplayGateTest, ALockedListStartsTheClosedClockAndTimesOutAtTheLimit) {
  gate_.reset_display_gate(std::nullopt);
  gate_.apply_display_list_to_gate(0, one_full_hd, false, std::nullopt);
  ASSERT_TRUE(show_frame());
  EXPECT_FALSE(gate_.display_gate_timed_out(now_ + seconds(60))) << "presenting never times out";

  const Clock::time_point closed_at = now_;
  ASSERT_TRUE(gate_.apply_display_list_to_gate(0, one_full_hd, true, std::nullopt));
  now_ += seconds(5);  // later steps must not move the clock's start
  gate_.apply_display_list_to_gate(0, one_full_hd, true, std::nullopt);
  EXPECT_FALSE(gate_.display_gate_timed_out(closed_at + milliseconds(29900)));
  EXPECT_TRUE(gate_.display_gate_timed_out(closed_at + seconds(30)));
  EXPECT_FALSE(gate_.display_gate_timed_out(closed_at - seconds(1))) << "a clock before the closing counts as 0";

  ASSERT_TRUE(show_frame());
  EXPECT_FALSE(gate_.display_gate_timed_out(closed_at + seconds(300)));
}

TEST_F(DisplayGateTest, NothingTimesOutBeforeTheClosedClockStarts) {
  gate_.reset_display_gate(std::nullopt);
  EXPECT_FALSE(gate_.display_gate_timed_out(now_ + seconds(3600)));
  gate_.apply_display_list_to_gate(0, one_full_hd, false, std::nullopt);
  EXPECT_FALSE(gate_.display_gate_timed_out(now_ + seconds(3600))) << "opened but never presented";
  // A list with a floor starts the clock even while nothing was shown.
  gate_.apply_display_list_to_gate(0, one_full_hd, false, 3u);
  EXPECT_TRUE(gate_.display_gate_timed_out(now_ + seconds(30)));
}

TEST_F(DisplayGateTest, ShortenedLimitsApply) {
  DisplayGate gate(DisplayGateLimits{milliseconds(30)}, [this] { return now_; });
  gate.reset_display_gate(std::nullopt);
  gate.apply_display_list_to_gate(0, one_full_hd, true, std::nullopt);
  EXPECT_FALSE(gate.display_gate_timed_out(now_ + milliseconds(29)));
  EXPECT_TRUE(gate.display_gate_timed_out(now_ + milliseconds(30)));
}

TEST_F(DisplayGateTest, SwitchesAndCancellationsAdvanceTheGenerationOnce) {
  gate_.reset_display_gate(std::nullopt);
  gate_.apply_display_list_to_gate(0, two_displays, false, std::nullopt);
  const std::uint64_t open = gate_.display_gate_generation();

  gate_.begin_display_switch(1);
  gate_.begin_display_switch(1);
  EXPECT_EQ(gate_.display_gate_generation(), open + 1);
  EXPECT_EQ(gate_.pending_display_selection(), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(gate_.display_gate_is_ready());

  gate_.cancel_display_switch();
  EXPECT_EQ(gate_.display_gate_generation(), open + 2);
  EXPECT_EQ(gate_.pending_display_selection(), std::nullopt);
  EXPECT_TRUE(gate_.display_gate_is_ready()) << "the known geometry opens it again";
  gate_.cancel_display_switch();
  EXPECT_EQ(gate_.display_gate_generation(), open + 2);
}

TEST_F(DisplayGateTest, APendingSwitchWaitsForAListThatMakesItActive) {
  gate_.reset_display_gate(1u);  // the remembered display
  EXPECT_TRUE(gate_.apply_display_list_to_gate(0, two_displays, false, std::nullopt));
  EXPECT_EQ(gate_.pending_display_selection(), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(gate_.display_gate_is_ready());
  EXPECT_FALSE(show_frame());

  const std::uint64_t before = gate_.display_gate_generation();
  EXPECT_TRUE(gate_.apply_display_list_to_gate(1, two_displays, false, std::nullopt));
  EXPECT_EQ(gate_.display_gate_generation(), before + 1);
  EXPECT_EQ(gate_.pending_display_selection(), std::nullopt);
  EXPECT_TRUE(gate_.is_display_active_in_gate(1));
  EXPECT_TRUE(show_frame());
}

TEST_F(DisplayGateTest, APendingSwitchToADisplayWithoutGeometryStaysPending) {
  gate_.reset_display_gate(1u);
  const std::vector<video::DisplayInfo> blank_second = {display(0, 1920, 1080), display(1, 0, 0)};
  gate_.apply_display_list_to_gate(1, blank_second, false, std::nullopt);
  EXPECT_EQ(gate_.pending_display_selection(), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(gate_.display_gate_is_ready());
}

TEST_F(DisplayGateTest, ARememberedDisplayTheHostNoLongerListsGivesWayToItsActiveOne) {
  gate_.reset_display_gate(1u);  // remembered from a host that had two monitors
  EXPECT_TRUE(gate_.apply_display_list_to_gate(0, one_full_hd, false, std::nullopt));
  EXPECT_EQ(gate_.pending_display_selection(), std::nullopt);
  EXPECT_TRUE(gate_.is_display_active_in_gate(0));
  EXPECT_TRUE(show_frame());
}

TEST_F(DisplayGateTest, AFrameDecodedBeforeASwitchIsDroppedUnshown) {
  gate_.reset_display_gate(std::nullopt);
  gate_.apply_display_list_to_gate(0, two_displays, false, std::nullopt);
  const std::uint64_t decoded_under = gate_.display_gate_generation();
  gate_.begin_display_switch(1);
  gate_.apply_display_list_to_gate(1, two_displays, false, std::nullopt);
  ASSERT_TRUE(gate_.display_gate_is_ready());

  auto frame = std::make_shared<int>(5);
  std::weak_ptr<int> watch = frame;
  bool shown = false;
  EXPECT_FALSE(gate_.present_if_current(decoded_under, std::move(frame), [&](std::shared_ptr<int>) { shown = true; }));
  EXPECT_FALSE(shown);
  EXPECT_TRUE(watch.expired()) << "the stale frame's buffer is released";
  EXPECT_FALSE(gate_.display_gate_is_presenting());
}

TEST_F(DisplayGateTest, AListWithoutAFloorKeepsTheOldOneOnlyForTheSameDisplayAndLockState) {
  struct Case {
    const char* name;
    std::uint32_t active;
    bool locked;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"same display and lock state", 0, false, 40u},
      {"lock state changed", 0, true, std::nullopt},
      {"other display", 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    gate_.reset_display_gate(std::nullopt);
    gate_.apply_display_list_to_gate(0, two_displays, false, 40u);
    ASSERT_EQ(gate_.display_gate_frame_floor(), std::optional<std::uint32_t>(40));
    gate_.apply_display_list_to_gate(c.active, two_displays, c.locked, std::nullopt);
    EXPECT_EQ(gate_.display_gate_frame_floor(), c.expected) << c.name;
  }
  gate_.apply_display_list_to_gate(1, two_displays, false, 9u);
  EXPECT_EQ(gate_.display_gate_frame_floor(), std::optional<std::uint32_t>(9)) << "a given floor replaces the old";
}

TEST_F(DisplayGateTest, ResetForgetsTheHostState) {
  gate_.reset_display_gate(std::nullopt);
  gate_.apply_display_list_to_gate(0, one_full_hd, true, 12u);
  const std::uint64_t before = gate_.display_gate_generation();
  gate_.reset_display_gate(std::nullopt);
  EXPECT_EQ(gate_.display_gate_generation(), before + 1);
  EXPECT_FALSE(gate_.display_gate_is_ready());
  EXPECT_EQ(gate_.display_gate_frame_floor(), std::nullopt);
  EXPECT_FALSE(gate_.display_gate_timed_out(now_ + seconds(3600)));
  // The same list again is a change: the gate knew nothing after the reset.
  EXPECT_TRUE(gate_.apply_display_list_to_gate(0, one_full_hd, true, 12u));
}

}  // namespace
}  // namespace kavlud::displays
