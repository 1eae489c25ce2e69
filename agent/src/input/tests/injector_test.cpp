#include "input/injector.hpp"

#include "input/tests/injector_fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kavlud::input {
namespace {

using testing::Recorded;
using testing::RecordingPortal;
using testing::RecordingX11;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

class InjectorTest : public ::testing::Test {
 protected:
  explicit InjectorTest(bool wayland = false) : wayland_(wayland) {
    area_.set({1920, 1080, 1920, 0});
    portal_ = std::make_shared<RecordingPortal>(log_);
    InputBackends backends;
    backends.is_wayland = [this] { return wayland_; };
    backends.open_x11 = [this]() -> std::expected<std::unique_ptr<X11Injection>, std::string> {
      if (!x11_opens_) return std::unexpected(std::string("libxdo could not open the X display"));
      return std::make_unique<RecordingX11>(log_);
    };
    backends.portal = portal_;
    backends.capture_area = &area_;
    injector_ = std::make_unique<InputInjector>(std::move(backends));
  }

  std::expected<bool, std::string> send(const std::string& text, InputSession* session = nullptr) {
    return injector_->dispatch_input_event(text, session != nullptr ? session : &session_);
  }
  Lines take() { return std::exchange(log_->lines, {}); }

  bool wayland_;
  bool x11_opens_ = true;
  std::shared_ptr<Recorded> log_ = std::make_shared<Recorded>();
  std::shared_ptr<RecordingPortal> portal_;
  CaptureAreaStore area_;
  std::unique_ptr<InputInjector> injector_;
  std::shared_ptr<std::atomic<bool>> control_ = std::make_shared<std::atomic<bool>>(true);
  InputSession session_{control_};
};

class X11InjectorTest : public InjectorTest {};

TEST_F(X11InjectorTest, WithoutControlOnlyReleasesOfHeldInputPassAndThePointerStays) {
  control_->store(false);
  EXPECT_EQ(send(R"({"type":"keydown","code":"KeyA","key":"a"})"), false);
  EXPECT_EQ(send("not json"), false);
  EXPECT_EQ(send(R"({"type":"mousemove","x":0.5,"y":0.5})"), false);
  // Nothing was pressed through this session: nothing to release.
  EXPECT_EQ(send(R"({"type":"keyup","code":"KeyA","key":"a"})"), true);
  EXPECT_EQ(send(R"({"type":"mouseup","x":0.5,"y":0.5})"), true);
  EXPECT_THAT(take(), ::testing::IsEmpty());

  control_->store(true);
  ASSERT_EQ(send(R"({"type":"mousedown","x":0.5,"y":0.5,"button":2})"), true);
  ASSERT_EQ(send(R"({"type":"keydown","code":"ControlLeft","key":"Control"})"), true);
  ASSERT_EQ(send(R"({"type":"keydown","code":"KeyC","key":"c"})"), true);
  EXPECT_THAT(take(), ElementsAre("move 2880,540", "button 3 down", "keysym 0xffe3 down", "keycode 54 down"));

  control_->store(false);
  EXPECT_EQ(send(R"({"type":"mouseup","x":0.1,"y":0.1,"button":2})"), true);
  EXPECT_EQ(send(R"({"type":"keyup","code":"KeyC","key":"c"})"), true);
  EXPECT_EQ(send(R"({"type":"keyup","code":"ControlLeft","key":"Control"})"), true);
  EXPECT_EQ(send(R"({"type":"keyup","code":"ControlLeft","key":"Control"})"), true);  // already up
  EXPECT_THAT(take(), ElementsAre("button 3 up", "keycode 54 up", "keysym 0xffe3 up"));
  EXPECT_EQ(injector_->held_count(), 0u);
  EXPECT_EQ(injector_->modifier_mask(), 0);
}

TEST_F(X11InjectorTest, AnotherSessionCannotReleaseWhatThisOneHolds) {
  ASSERT_EQ(send(R"({"type":"keydown","code":"KeyB","key":"b","_":0})"), true);  // typed
  ASSERT_EQ(send(R"({"type":"keydown","code":"Delete","key":"Delete"})"), true);
  take();
  InputSession other(std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(send(R"({"type":"keyup","code":"Delete","key":"Delete"})", &other), true);
  EXPECT_THAT(take(), ::testing::IsEmpty());
  EXPECT_EQ(send(R"({"type":"keyup","code":"Delete","key":"Delete"})"), true);
  EXPECT_THAT(take(), ElementsAre("keysym 0xffff up"));
}

TEST_F(X11InjectorTest, KeysFollowTheModifierAndTypingRules) {
  struct Step {
    const char* event;
    Lines lines;
  };
  const std::vector<Step> steps = {
      {R"({"type":"keydown","code":"KeyA","key":"a"})", {"type a"}},
      {R"({"type":"keyup","code":"KeyA","key":"a"})", {}},
      {R"({"type":"keydown","code":"ShiftLeft","key":"Shift"})", {"keysym 0xffe1 down"}},
      {R"({"type":"keydown","code":"KeyA","key":"A"})", {"type A"}},
      {R"({"type":"keyup","code":"KeyA","key":"A"})", {}},
      {R"({"type":"keyup","code":"ShiftLeft","key":"Shift"})", {"keysym 0xffe1 up"}},
      {R"({"type":"keydown","code":"NumpadEnter","key":"Enter"})", {"keysym 0xff8d down"}},
      {R"({"type":"keyup","code":"NumpadEnter","key":"Enter"})", {"keysym 0xff8d up"}},
      {R"({"type":"keydown","code":"Minus","key":"-"})", {"type -"}},
      {R"({"type":"keydown","code":"Insert","key":"Insert"})", {}},  // special, no X11 key
      {R"({"type":"keydown","code":"F13","key":"F13"})", {}},        // special, no key either way
      {R"({"type":"keydown","key":"\u00e9"})", {"type \u00e9"}},
      {R"({"type":"keydown"})", {}},
      {R"({"type":"keydown","code":"Space","key":" "})", {"type  "}},  // Space is not special
      {R"({"type":"keydown","code":"AltRight","key":"AltGraph"})", {"keysym 0xffe9 down"}},
      {R"({"type":"keydown","code":"KeyQ","key":"@"})", {"keycode 24 down"}},  // Alt held: by position
      {R"({"type":"keyup","code":"AltRight","key":"AltGraph"})", {"keysym 0xffe9 up"}},
      // Pressed by keycode while Alt was held: released the same way, though
      // the mask now says it would have been typed.
      {R"({"type":"keyup","code":"KeyQ","key":"@"})", {"keycode 24 up"}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(send(step.event), true) << step.event;
    EXPECT_EQ(take(), step.lines) << step.event;
  }
}

TEST_F(X11InjectorTest, MouseWheelAndErrors) {
  EXPECT_EQ(send(R"({"type":"mousedown"})"), true);
  EXPECT_EQ(send(R"({"type":"mousedown","button":5})"), true);  // no such button: dropped
  EXPECT_EQ(send(R"({"type":"mouseup","x":1.0,"y":1.0,"button":4})"), true);
  EXPECT_EQ(send(R"({"type":"wheel","delta_y":120,"delta_x":-250})"), true);
  EXPECT_EQ(send(R"({"type":"wheel","delta_y":30})"), true);
  EXPECT_EQ(send(R"({"type":"pinch"})"), true);
  EXPECT_THAT(take(), ElementsAre("move 1920,0", "button 1 down", "move 3839,1079", "button 9 up", "click 6",
                                  "click 6", "click 6", "click 5"));

  EXPECT_THAT(send(R"({"type":"mousemove","x":"0.5"})").error(), HasSubstr("Invalid input event: invalid type"));
  area_.clear();
  EXPECT_EQ(send(R"({"type":"mousemove","x":0.5})").error(), kCaptureAreaNotSet);
  EXPECT_EQ(send(R"({"type":"keydown","code":"Tab"})"), true);  // keys need no area
  take();
  log_->fail_on = "keysym 0xff09 up";
  EXPECT_EQ(send(R"({"type":"keyup","code":"Tab"})").error(), "xdo failed");
}

TEST_F(X11InjectorTest, AConnectionThatCannotOpenIsTheResult) {
  x11_opens_ = false;
  EXPECT_EQ(send(R"({"type":"keydown","code":"Tab"})").error(), "libxdo could not open the X display");
}

TEST_F(X11InjectorTest, ChordsPressInOrderReleaseInReverseAndNeverLeaveKeysDown) {
  EXPECT_EQ(send(R"({"type":"chord","codes":["ControlLeft","AltLeft","Delete"]})"), true);
  EXPECT_THAT(take(), ElementsAre("keysym 0xffe3 down", "keysym 0xffe9 down", "keysym 0xffff down",
                                  "keysym 0xffff up", "keysym 0xffe9 up", "keysym 0xffe3 up"));
  EXPECT_EQ(send(R"({"type":"chord","codes":["Insert","KeyA"]})"), true);
  EXPECT_THAT(take(), ElementsAre("keycode 38 down", "keycode 38 up"));
  EXPECT_EQ(send(R"({"type":"chord","codes":["Insert","Numpad1"]})").error(), kChordUnrecognized);
  EXPECT_EQ(send(R"({"type":"chord","codes":[]})").error(), kChordNeedsCodes);
  EXPECT_EQ(send(R"({"type":"chord"})").error(), kChordNeedsCodes);
  log_->fail_on = "keysym 0xffff down";
  EXPECT_EQ(send(R"({"type":"chord","codes":["ControlLeft","AltLeft","Delete"]})").error(), "xdo failed");
  EXPECT_THAT(take(), ElementsAre("keysym 0xffe3 down", "keysym 0xffe9 down", "keysym 0xffff down",
                                  "keysym 0xffe9 up", "keysym 0xffe3 up"));
}

TEST_F(X11InjectorTest, ReleaseAllLetsGoOfEveryHeldKeyAndStoresTheFlag) {
  ASSERT_EQ(send(R"({"type":"keydown","code":"KeyZ","key":"z","_":1})"), true);  // typed, nothing held
  ASSERT_EQ(send(R"({"type":"keydown","code":"ControlLeft"})"), true);
  ASSERT_EQ(send(R"({"type":"keydown","code":"KeyZ","key":"z"})"), true);  // by keycode now
  ASSERT_EQ(send(R"({"type":"keydown","code":"ArrowDown"})"), true);
  ASSERT_EQ(send(R"({"type":"mousedown","button":3})"), true);
  take();
  injector_->release_all_inputs(&session_, false);
  EXPECT_FALSE(control_->load());
  EXPECT_THAT(take(), ElementsAre("keysym 0xff54 up", "keysym 0xffe3 up", "keycode 52 up", "button 8 up",
                                  "button 1 up", "button 2 up", "button 3 up", "keysym 0xffe1 up",
                                  "keysym 0xffe3 up", "keysym 0xffe9 up", "keysym 0xffeb up"));
  EXPECT_EQ(injector_->modifier_mask(), 0);
  EXPECT_EQ(send(R"({"type":"keydown","code":"KeyA"})"), false);
  EXPECT_EQ(send(R"({"type":"keyup","code":"KeyA"})"), true);
  EXPECT_THAT(take(), ::testing::IsEmpty());
}

// A release that does not go out leaves the key down on the host; it stays
// held, so the release at the session's end still lets go of it.
TEST_F(X11InjectorTest, AKeyWhoseReleaseFailedIsReleasedAtTheEnd) {
  for (const bool control_at_release : {true, false}) {
    control_->store(true);
    ASSERT_EQ(send(R"({"type":"keydown","code":"ArrowDown"})"), true);
    control_->store(control_at_release);
    log_->fail_on = "keysym 0xff54 up";
    EXPECT_EQ(send(R"({"type":"keyup","code":"ArrowDown"})").error(), "xdo failed") << control_at_release;
    log_->fail_on.clear();
    EXPECT_EQ(injector_->held_count(), 1u) << control_at_release;
    take();
    injector_->release_all_inputs(&session_, true);
    EXPECT_THAT(take(), ::testing::Contains("keysym 0xff54 up")) << control_at_release;
    EXPECT_EQ(injector_->held_count(), 0u);
  }
}

TEST_F(X11InjectorTest, WheelRemaindersBelongToTheirSession) {
  InputSession other(std::make_shared<std::atomic<bool>>(true));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(R"({"type":"wheel","delta_y":30})"), true);
    ASSERT_EQ(send(R"({"type":"wheel","delta_y":30})", &other), true);
  }
  EXPECT_THAT(take(), ::testing::IsEmpty());
  ASSERT_EQ(send(R"({"type":"wheel","delta_y":30})"), true);
  EXPECT_THAT(take(), ElementsAre("click 5"));
}

class WaylandInjectorTest : public InjectorTest {
 protected:
  WaylandInjectorTest() : InjectorTest(true) {}
};

TEST_F(WaylandInjectorTest, TranslatesEventsIntoPortalActions) {
  struct Step {
    const char* event;
    Lines actions;
  };
  const std::vector<Step> steps = {
      {R"({"type":"mousemove","x":1.5,"y":0.25})", {"Motion { x: 1.0, y: 0.25 }"}},
      {R"({"type":"mousedown","x":0.5,"y":0.5,"button":1})",
       {"Motion { x: 0.5, y: 0.5 }", "Button { button: 274, pressed: true }"}},
      {R"({"type":"mouseup","x":0.5,"y":0.5,"button":1})",
       {"Motion { x: 0.5, y: 0.5 }", "Button { button: 274, pressed: false }"}},
      {R"({"type":"mousedown","button":5})", {}},
      {R"({"type":"wheel","delta_x":0,"delta_y":120})", {"Scroll { steps_x: 0, steps_y: 1 }"}},
      {R"({"type":"wheel","delta_x":0,"delta_y":10})", {}},
      {R"({"type":"keydown","code":"ShiftLeft","key":"Shift"})", {"Keycode { code: 42, pressed: true }"}},
      {R"({"type":"keydown","code":"KeyA","key":"A"})", {"Printable { code: 30, sym: 65, pressed: true }"}},
      {R"({"type":"keyup","code":"ShiftLeft","key":"Shift"})", {"Keycode { code: 42, pressed: false }"}},
      {R"({"type":"keyup","code":"KeyA","key":"A"})", {"Printable { code: 30, sym: 65, pressed: false }"}},
      {R"({"type":"keydown","code":"ControlLeft"})", {"Keycode { code: 29, pressed: true }"}},
      {R"({"type":"keydown","code":"KeyC","key":"c"})", {"Keycode { code: 46, pressed: true }"}},
      {R"({"type":"keyup","code":"ControlLeft"})", {"Keycode { code: 29, pressed: false }"}},
      {R"({"type":"keyup","code":"KeyC","key":"c"})", {"Keycode { code: 46, pressed: false }"}},
      {R"({"type":"keydown","code":"NumpadEnter","key":"Enter"})", {"Keycode { code: 96, pressed: true }"}},
      {R"({"type":"keydown","code":"Insert","key":"Insert"})", {"Keycode { code: 110, pressed: true }"}},
      {R"({"type":"keydown","code":"F13","key":"F13"})", {}},
      {R"({"type":"keydown","key":"\u00e9"})", {"Keysym { sym: 233, pressed: true }"}},
      {R"({"type":"keyup","key":"\u00e9"})", {"Keysym { sym: 233, pressed: false }"}},
      {R"({"type":"chord","codes":["ControlLeft","AltLeft","Delete"]})",
       {"Keycode { code: 29, pressed: true }", "Keycode { code: 56, pressed: true }",
        "Keycode { code: 111, pressed: true }", "Keycode { code: 111, pressed: false }",
        "Keycode { code: 56, pressed: false }", "Keycode { code: 29, pressed: false }"}},
      {R"({"type":"chord","codes":["Numpad5","KeyA"]})",
       {"Keycode { code: 30, pressed: true }", "Keycode { code: 30, pressed: false }"}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(send(step.event), true) << step.event;
    EXPECT_EQ(take(), step.actions) << step.event;
  }
}

TEST_F(WaylandInjectorTest, InputThatCannotReachThePortalIsAFailure) {
  portal_->available = false;
  EXPECT_EQ(send(R"({"type":"keydown","code":"KeyA","key":"a"})").error(), kPortalInputUnavailable);
  portal_->available = true;
  portal_->accept = 1;  // the motion is queued, the button is not
  EXPECT_EQ(send(R"({"type":"mousedown","x":0.5,"y":0.5})").error(), kPortalInputNotQueued);
  portal_->accept = 0;
  EXPECT_EQ(send(R"({"type":"mousemove","x":0.5,"y":0.5})").error(), kPortalInputNotQueued);
  area_.clear();
  portal_->accept = 10;
  EXPECT_EQ(send(R"({"type":"mousemove","x":0.5,"y":0.5})").error(), kCaptureAreaNotSet);
  EXPECT_EQ(injector_->held_count(), 0u);
}

TEST_F(WaylandInjectorTest, AKeyWhoseReleaseWasNotQueuedIsReleasedAtTheEnd) {
  ASSERT_EQ(send(R"({"type":"keydown","code":"ArrowDown"})"), true);
  portal_->accept = 0;
  EXPECT_EQ(send(R"({"type":"keyup","code":"ArrowDown"})").error(), kPortalInputNotQueued);
  portal_->accept = 10;
  take();
  injector_->release_all_inputs(&session_, false);
  EXPECT_THAT(take(), ElementsAre("Keycode { code: 108, pressed: false }", "ReleaseAll"));
}

TEST_F(WaylandInjectorTest, ReleaseAllReleasesHeldKeysAsPressedThenEverythingElse) {
  ASSERT_EQ(send(R"({"type":"keydown","code":"KeyA","key":"a"})"), true);
  ASSERT_EQ(send(R"({"type":"keydown","key":"\u00e9"})"), true);
  ASSERT_EQ(send(R"({"type":"mousedown","button":4})"), true);
  take();
  injector_->release_all_inputs(&session_, false);
  EXPECT_THAT(take(), ElementsAre("Keysym { sym: 233, pressed: false }",
                                  "Printable { code: 30, sym: 97, pressed: false }",
                                  "Button { button: 276, pressed: false }", "ReleaseAll"));
  EXPECT_EQ(send(R"({"type":"keydown","code":"KeyA","key":"a"})"), false);
}

}  // namespace
}  // namespace kavlud::input
