#include "eis/eis_session.hpp"

#include "common/tests/test_time.hpp"
#include "eis/tests/fake_eis_server.hpp"
#include "eis/tests/test_keymaps.hpp"
#include "input/injector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kavlud::eis {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::FakeEisServer;
using testing::keymap_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;
namespace pw = pipewire_capture;

constexpr auto kDelivered = pw::EisDelivery::delivered;
constexpr auto kNoDevice = pw::EisDelivery::no_device;

FakeDevice pointer_device() {
  FakeDevice device;
  device.interfaces = {"ei_pointer_absolute", "ei_button", "ei_scroll"};
  device.regions = {{"screen-a", 0, 0, 1920, 1080}, {"screen-b", 1920, 0, 2560, 1440}};
  return device;
}

FakeDevice keyboard_device(const std::string& keymap) {
  FakeDevice device;
  device.interfaces = {"ei_keyboard"};
  device.keymap = keymap;
  return device;
}

class EisSessionTest : public ::testing::Test {
 protected:
  void start(std::vector<FakeDevice> devices, EisOptions options = {}) {
    const std::size_t count = devices.size();
    server_ = std::make_unique<FakeEisServer>(std::move(devices));
    if (!options.layout) options.layout = [] { return std::optional<std::uint32_t>(); };
    auto session = EisSession::start(server_->take_client_fd(), kavlud::testing::scaled(3000ms), std::move(options));
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    // Every device's emulation start has reached the server.
    const auto deadline = std::chrono::steady_clock::now() + kavlud::testing::scaled(10s);
    while (std::chrono::steady_clock::now() < deadline) {
      const Lines lines = server_->lines();
      if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "start_emulating")) >= count) break;
      std::this_thread::sleep_for(2ms);
    }
  }
  // The requests after `marker` (the last request of the operation before).
  // The requests that `op` sends, once there are `count` of them.
  Lines requests_of(const std::function<void()>& op, std::size_t count) {
    server_->clear();
    op();
    const auto deadline = std::chrono::steady_clock::now() + kavlud::testing::scaled(10s);
    while (server_->lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(10ms);  // and nothing more
    return server_->lines();
  }
  std::unique_ptr<FakeEisServer> server_;
  std::unique_ptr<EisSession> session_;
};

TEST_F(EisSessionTest, HandshakesAsASenderBindsWithoutTouchAndStartsEmulating) {
  start({pointer_device(), keyboard_device(keymap_text("us"))});
  ASSERT_TRUE(server_->wait_for("start_emulating"));
  const Lines lines = server_->lines();
  EXPECT_EQ(lines[0], "handshake_version 1");
  EXPECT_EQ(lines[1], "name kavlud");
  EXPECT_EQ(lines[2], "context_type 2");
  EXPECT_THAT(lines, ::testing::Contains("interface_version ei_pointer_absolute 1"));
  EXPECT_THAT(lines, ::testing::Contains("finish"));
  EXPECT_THAT(lines, ::testing::Contains("bind"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start_emulating"), 2);
  EXPECT_TRUE(session_->has_absolute_pointer());
  EXPECT_FALSE(session_->has_text());
}

TEST_F(EisSessionTest, SendsMotionButtonsAndScrollEachClosedByAFrame) {
  start({pointer_device(), keyboard_device(keymap_text("us"))});
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->pointer_absolute(1.0, 0.5, "screen-b"), kDelivered); }, 2),
              ElementsAre("motion_absolute 4479 719.5", "frame"));
  EXPECT_THAT(requests_of([&] { (void)session_->pointer_absolute(0.5, 2.0, "no-such-screen"); }, 2),
              ElementsAre("motion_absolute 959.5 1079", "frame"));
  EXPECT_THAT(requests_of([&] { (void)session_->pointer_absolute(0.0, 0.0, std::nullopt); }, 2),
              ElementsAre("motion_absolute 0 0", "frame"));
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->button(272, true), kDelivered); }, 2),
              ElementsAre("button 272 1", "frame"));
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->scroll(0, -2), kDelivered); }, 2),
              ElementsAre("scroll_discrete 0 -240", "frame"));
  EXPECT_THAT(requests_of([&] {
                EXPECT_EQ(session_->scroll(0, 0), kDelivered);
                EXPECT_EQ(session_->button(0x80000000u, true), kNoDevice);
              }, 0),
              ::testing::IsEmpty());
  EXPECT_THAT(requests_of([&] { (void)session_->button(276, true); }, 2), ElementsAre("button 276 1", "frame"));
  EXPECT_THAT(requests_of([&] { (void)session_->key(30, true); }, 2), ElementsAre("key 30 1", "frame"));
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->release_buttons(), kDelivered); }, 15),
              ElementsAre("button 272 0", "button 274 0", "button 273 0", "button 276 0", "frame", "key 42 0",
                          "key 54 0", "key 29 0", "key 97 0", "key 56 0", "key 100 0", "key 125 0", "key 126 0",
                          "key 30 0", "frame"));
}

TEST_F(EisSessionTest, TypesCharactersThroughTheKeymapAndReleasesThemQuietly) {
  const std::string keymap = testing::group_switch_keymap(2);
  start({pointer_device(), keyboard_device(keymap)});
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->type_text(0x41, true), kDelivered); }, 9),
              ElementsAre("sync", "key 42 1", "frame", "key 30 1", "frame", "key 30 0", "frame", "key 42 0", "frame"));
  EXPECT_THAT(requests_of([&] {
                EXPECT_EQ(session_->type_text(0x41, false), kDelivered);
                EXPECT_EQ(session_->type_text(0x41, false), kDelivered);
              }, 0),
              ::testing::IsEmpty());
  // é: over to the second layout with Caps Lock, the key, and back.
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->type_text(0xe9, true), kDelivered); }, 13),
              ElementsAre("sync", "key 58 1", "frame", "key 58 0", "frame", "key 3 1", "frame", "key 3 0", "frame",
                          "key 58 1", "frame", "key 58 0", "frame"));
  EXPECT_EQ(session_->type_text(0x1000000 + 0x4e2d, true).error(),
            "Wayland did not provide an input method or keyboard layout for this character.");

  server_->modifiers(testing::modifier_mask(keymap, "Control"), 0, 0, 0);
  ASSERT_TRUE(server_->wait_for("modifiers sent"));  // read by the next call
  EXPECT_EQ(session_->type_text(0x62, true).error(),
            "Wayland did not provide an input method or keyboard layout for this character.");
}

TEST_F(EisSessionTest, TheDesktopsLayoutReplacesTheReportedGroup) {
  EisOptions options;
  options.layout = [] { return std::optional<std::uint32_t>(1); };
  start({pointer_device(), keyboard_device(testing::group_switch_keymap(2))}, std::move(options));
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->type_text(0xe9, true), kDelivered); }, 5),
              ElementsAre("sync", "key 3 1", "frame", "key 3 0", "frame"));
}

TEST_F(EisSessionTest, UsesTheTextInterfaceWhenOffered) {
  FakeDevice text;
  text.interfaces = {"ei_text"};
  start({pointer_device(), text});
  EXPECT_TRUE(session_->has_text());
  EXPECT_THAT(requests_of([&] { EXPECT_EQ(session_->type_text(0xe9, true), kDelivered); }, 2),
              ElementsAre("keysym 0xe9 1", "frame"));
  EXPECT_EQ(session_->key(30, true), kNoDevice);  // no keyboard
}

TEST_F(EisSessionTest, IgnoresKeymapsOfTheWrongSize) {
  for (const std::uint32_t size : {0u, kMaxKeymapBytes + 1}) {
    FakeDevice keyboard = keyboard_device(keymap_text("us"));
    keyboard.keymap_size = size;
    start({pointer_device(), keyboard});
    EXPECT_EQ(session_->type_text(0x61, true).error(),
              "Wayland did not provide an input method or keyboard layout for this character.")
        << size;
  }
}

TEST_F(EisSessionTest, AnswersPingsAndSurvivesTheServerGoingAway) {
  start({pointer_device(), keyboard_device(keymap_text("us"))});
  server_->ping();
  ASSERT_TRUE(server_->wait_for("ping sent"));  // read, and answered, by the next call
  (void)session_->scroll(0, 1);
  EXPECT_TRUE(server_->wait_for("pong"));
  server_->disconnect(1, "bye");
  ASSERT_TRUE(server_->wait_for("closed"));
  auto first = session_->button(272, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "EIS disconnected (error): bye");
  EXPECT_EQ(session_->button(272, true), kNoDevice);
  EXPECT_EQ(session_->type_text(0x61, true), kNoDevice);
  EXPECT_EQ(session_->release_buttons(), kNoDevice);
  EXPECT_TRUE(session_->disconnected());
}

TEST_F(EisSessionTest, ASilentVanishIsAClosedConnection) {
  start({pointer_device(), keyboard_device(keymap_text("us"))});
  server_->vanish();
  ASSERT_TRUE(server_->wait_for("closed"));
  auto first = session_->pointer_absolute(0.5, 0.5, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "EIS connection closed");
  EXPECT_EQ(session_->pointer_absolute(0.5, 0.5, std::nullopt), kNoDevice);
}

TEST(EisSessionSetup, FailsWhenTheServerLeavesOrNeverOffersDevices) {
  // No desktop layout service is asked, whatever desktop the tests run on.
  const auto quiet = [] { return EisOptions{[] { return std::optional<std::uint32_t>(); }, {}}; };
  {
    FakeEisServer server({pointer_device()});  // no keyboard: setup never completes
    auto session = EisSession::start(server.take_client_fd(), 300ms, quiet());
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().timed_out);
  }
  {
    FakeEisServer server({pointer_device()});
    auto fd = server.take_client_fd();
    server.vanish();
    ASSERT_TRUE(server.wait_for("closed"));
    auto session = EisSession::start(std::move(fd), 1000ms, quiet());
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().message, HasSubstr("EIS"));
  }
  EXPECT_THAT(EisSession::start(UniqueFd(), 100ms, quiet()).error().message, HasSubstr("Could not configure the EIS socket"));
}

// The Wayland input path end to end: the injector's portal actions handed
// to the EIS session the way the portal's input task does.
class EisPortal final : public input::PortalInput {
 public:
  explicit EisPortal(EisSession& session) : session_(session) {}
  bool is_available() override { return true; }
  bool send(const pw::PortalInputAction& action) override {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, pw::Motion>) {
            (void)session_.pointer_absolute(a.x, a.y, "screen-b");
          } else if constexpr (std::is_same_v<A, pw::Button>) {
            (void)session_.button(a.button, a.pressed);
          } else if constexpr (std::is_same_v<A, pw::Scroll>) {
            (void)session_.scroll(a.steps_x, a.steps_y);
          } else if constexpr (std::is_same_v<A, pw::Keycode>) {
            (void)session_.key(a.code, a.pressed);
          } else if constexpr (std::is_same_v<A, pw::Printable>) {
            auto outcome = session_.key(a.code, a.pressed);
            if (outcome && *outcome == kNoDevice) (void)session_.type_text(a.sym, a.pressed);
          } else if constexpr (std::is_same_v<A, pw::Keysym>) {
            (void)session_.type_text(a.sym, a.pressed);
          } else {
            (void)session_.release_buttons();
          }
        },
        action);
    return true;
  }

 private:
  EisSession& session_;
};

TEST_F(EisSessionTest, ViewerEventsBecomeTheExpectedEisRequests) {
  start({pointer_device(), keyboard_device(keymap_text("us"))});
  input::CaptureAreaStore area;
  area.set({2560, 1440, 1920, 0});
  input::InputInjector injector(input::InputBackends{
      .is_wayland = [] { return true; }, .open_x11 = {}, .portal = std::make_shared<EisPortal>(*session_),
      .capture_area = &area});
  input::InputSession viewer(std::make_shared<std::atomic<bool>>(true));
  const auto event = [&](const char* text) { EXPECT_EQ(injector.dispatch_input_event(text, &viewer), true) << text; };
  server_->clear();
  event(R"({"type":"mousedown","x":1.0,"y":0.5,"button":0})");
  event(R"({"type":"mouseup","x":1.0,"y":0.5,"button":0})");
  event(R"({"type":"wheel","delta_y":240})");
  event(R"({"type":"keydown","key":"\u00e9"})");  // not on a US keymap and no other layout: refused below
  event(R"({"type":"keydown","code":"KeyH","key":"h"})");
  event(R"({"type":"keyup","code":"KeyH","key":"h"})");
  ASSERT_TRUE(server_->wait_for("key 35 0"));
  // The frame after the last key may still be on its way.
  const auto deadline = std::chrono::steady_clock::now() + kavlud::testing::scaled(10s);
  while (server_->lines().size() < 15 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_THAT(server_->lines(),
              ElementsAre("motion_absolute 4479 719.5", "frame", "button 272 1", "frame", "motion_absolute 4479 719.5",
                          "frame", "button 272 0", "frame", "scroll_discrete 0 240", "frame", "sync", "key 35 1",
                          "frame", "key 35 0", "frame"));
  server_->clear();
  injector.release_all_inputs(&viewer, false);
  ASSERT_TRUE(server_->wait_for("key 126 0"));
}

}  // namespace
}  // namespace kavlud::eis
