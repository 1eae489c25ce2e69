// The portal session and the capture lifecycle against a fake portal on a
// private D-Bus bus. The PipeWire descriptor the fake hands out leads
// nowhere, so frames are put into the shared slot by the tests themselves.

#include "pipewire_capture/portal_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_portal.hpp"
#include "finishes_within.hpp"
#include "pipewire_capture/pipewire_capture.hpp"
#include "pipewire_capture/wayland_capture.hpp"

namespace kavlud::pipewire_capture {
namespace {

namespace fs = std::filesystem;
using testing::FakePortal;
using testing::FakePortalScript;
using testing::PrivateBus;
using testing::finishes_within;
using namespace std::chrono_literals;

// An EIS client that records what it was asked to do.
class RecordingEis final : public EisInput {
 public:
  explicit RecordingEis(std::vector<std::string>* log) : log_(log) {}
  std::expected<EisDelivery, std::string> pointer_absolute(double x, double y,
                                                           const std::optional<std::string>& mapping) override {
    log_->push_back("pointer " + std::to_string(x) + " " + std::to_string(y) + " " + mapping.value_or("-"));
    return EisDelivery::delivered;
  }
  std::expected<EisDelivery, std::string> button(std::uint32_t code, bool pressed) override {
    log_->push_back("button " + std::to_string(code) + (pressed ? " down" : " up"));
    return EisDelivery::delivered;
  }
  std::expected<EisDelivery, std::string> scroll(std::int32_t, std::int32_t) override {
    return std::unexpected(std::string("disconnected"));
  }
  std::expected<EisDelivery, std::string> key(std::uint32_t code, bool) override {
    log_->push_back("key " + std::to_string(code));
    return EisDelivery::no_device;
  }
  std::expected<EisDelivery, std::string> type_text(std::uint32_t sym, bool) override {
    log_->push_back("text " + std::to_string(sym));
    return EisDelivery::delivered;
  }
  std::expected<EisDelivery, std::string> release_buttons() override {
    log_->push_back("release");
    return EisDelivery::delivered;
  }
  bool has_absolute_pointer() const override { return true; }
  bool has_text() const override { return false; }

 private:
  std::vector<std::string>* log_;
};

class RecordingConnector final : public EisConnector {
 public:
  std::expected<std::unique_ptr<EisInput>, EisStartError> start(UniqueFd socket, std::chrono::milliseconds) override {
    got_socket = socket.valid();
    return std::make_unique<RecordingEis>(&log);
  }
  bool got_socket = false;
  std::vector<std::string> log;  // read after the portal thread ended
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavlud-portal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    settings_.token_store = RestoreTokenStore(UserFiles(dir_ / "kavlud"));
    settings_.timeouts = PortalTimeouts{200ms, 200ms, 10ms, 5ms};
  }
  void TearDown() override { fs::remove_all(dir_); }

  PrivateBus bus_;
  fs::path dir_;
  PortalSettings settings_;
};

// One portal thread with its channels, as the capture start runs it.
struct PortalRun {
  std::shared_ptr<PipeWireShared> shared = std::make_shared<PipeWireShared>();
  std::optional<Sender<PortalInputAction>> input;
  std::optional<Receiver<PortalStartupMessage>> startup;
  std::optional<WatchSender<bool>> cancel;
  std::thread thread;

  explicit PortalRun(PortalSettings settings, std::uint32_t index = 0) {
    auto [startup_tx, startup_rx] = make_channel<PortalStartupMessage>(2);
    auto [input_tx, input_rx] = make_channel<PortalInputAction>(64);
    auto [cancel_tx, cancel_rx] = make_watch(false);
    input.emplace(std::move(input_tx));
    startup.emplace(std::move(startup_rx));
    cancel.emplace(std::move(cancel_tx));
    auto args = std::make_shared<PortalThreadArgs>(PortalThreadArgs{std::move(startup_tx), std::move(input_rx), shared,
                                                                     std::move(cancel_rx), index, std::move(settings)});
    thread = std::thread([args] { run_pipewire_capture_runtime(std::move(*args)); });
  }
  ~PortalRun() { finish(); }

  PortalStartupMessage next() {
    auto message = startup->receive_blocking_for(10s);
    if (!message) return std::string("no start-up message");
    return std::move(*message);
  }
  // Drops the input channel and waits for the thread.
  void finish() {
    input.reset();
    if (thread.joinable()) thread.join();
  }
};

std::string text_of(const PortalStartupMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message)) return *text;
  return "grant";
}

TEST_F(PortalTest, NotifySessionGrantsStoresTheTokenAndServesInput) {
  FakePortal portal(FakePortalScript{});
  ::testing::internal::CaptureStderr();
  PortalRun run(settings_, 5);  // beyond the streams: the first is used
  PortalStartupMessage message = run.next();
  ASSERT_TRUE(std::holds_alternative<PortalGrant>(message)) << text_of(message);
  auto& grant = std::get<PortalGrant>(message);
  ASSERT_EQ(grant.streams.size(), 1u);
  EXPECT_EQ(grant.streams[0], (PortalStream{std::string("m44"), 44, 800, 600, 0, 0}));
  EXPECT_TRUE(grant.pipewire_fd.valid());

  // Options as sent, without a stored token.
  const auto devices = portal.calls_of("SelectDevices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].parameters.find("restore_token"), std::string::npos);
  EXPECT_NE(devices[0].parameters.find("'persist_mode': <uint32 2>"), std::string::npos);
  const auto sources = portal.calls_of("SelectSources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_NE(sources[0].parameters.find("'cursor_mode': <uint32 2>"), std::string::npos);
  EXPECT_NE(sources[0].parameters.find("'multiple': <true>"), std::string::npos);
  EXPECT_EQ(portal.calls_of("Register").size(), 1u);

  ASSERT_EQ(run.input->try_send(Scroll{0, 0}), SendStatus::sent);
  ASSERT_EQ(run.input->try_send(Motion{0.5, 2.0}), SendStatus::sent);
  ASSERT_EQ(run.input->try_send(Button{275, true}), SendStatus::sent);
  ASSERT_EQ(run.input->try_send(ReleaseAll{}), SendStatus::sent);
  ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", 8));
  run.finish();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kavlud-pipewire: registered host app id com.kavlud.Agent\n"), std::string::npos);
  EXPECT_NE(log.find("kavlud-pipewire: EIS unavailable, using portal Notify*: ConnectToEIS is unavailable: "
                     "no EIS client in this build\n"),
            std::string::npos);
  EXPECT_NE(log.find("kavlud-pipewire: RemoteDesktop session live (stream node 44); initializing EIS input\n"),
            std::string::npos);
  EXPECT_NE(log.find("kavlud-pipewire: closing RemoteDesktop session\n"), std::string::npos);
  EXPECT_EQ(settings_.token_store.load(), "token-2");

  EXPECT_TRUE(portal.calls_of("NotifyPointerAxisDiscrete").empty());  // both steps 0
  const auto motion = portal.calls_of("NotifyPointerMotionAbsolute");
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_NE(motion[0].parameters.find("{}, 44, 399.5, 599.0)"), std::string::npos) << motion[0].parameters;
  // The side button press, then the release sequence: 272, 274, 273, the
  // held side button, and eight modifier keys in order.
  std::vector<std::string> buttons;
  for (const auto& call : portal.calls_of("NotifyPointerButton")) {
    buttons.push_back(call.parameters.substr(call.parameters.find("}, ") + 3));
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"275, 1)", "272, 0)", "274, 0)", "273, 0)", "275, 0)"}));
  std::vector<std::string> keys;
  for (const auto& call : portal.calls_of("NotifyKeyboardKeycode")) {
    keys.push_back(call.parameters.substr(call.parameters.find("}, ") + 3));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"42, 0)", "54, 0)", "29, 0)", "97, 0)", "56, 0)", "100, 0)", "125, 0)",
                                            "126, 0)"}));
  EXPECT_TRUE(portal.calls_of("ConnectToEIS").empty());
}

TEST_F(PortalTest, RejectedStoredTokenIsClearedAndRetriedOnceWithoutIt) {
  settings_.token_store.save(std::string("old"));
  FakePortalScript script;
  script.rejected_token = "old";
  FakePortal portal(script);
  ::testing::internal::CaptureStderr();
  PortalRun run(settings_);
  PortalStartupMessage message = run.next();
  run.finish();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<PortalGrant>(message)) << text_of(message);
  EXPECT_NE(log.find("kavlud-pipewire: restore failed (The user denied remote desktop access: Portal request didn't "
                     "succeed: Other); clearing token and retrying\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(portal.calls_of("CreateSession").size(), 2u);
  const auto devices = portal.calls_of("SelectDevices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_NE(devices[0].parameters.find("'restore_token': <'old'>"), std::string::npos);
  EXPECT_EQ(devices[1].parameters.find("restore_token"), std::string::npos);
  EXPECT_EQ(settings_.token_store.load(), "token-2");
}

TEST_F(PortalTest, StartFailuresReachTheStarterUnchanged) {
  struct Case {
    std::function<void(FakePortalScript&)> script;
    std::string text;
  };
  const Case cases[] = {
      {[](FakePortalScript& s) { s.start_code = 1; },
       "The user denied remote desktop access: Portal request didn't succeed: Cancelled"},
      {[](FakePortalScript& s) { s.devices = 1; }, "The RemoteDesktop portal denied control (mouse)"},
      {[](FakePortalScript& s) { s.streams = "@a(ua{sv}) []"; }, "RemoteDesktop did not return any screen streams"},
      {[](FakePortalScript& s) { s.streams.clear(); }, "RemoteDesktop did not return any screen streams"},
      {[](FakePortalScript& s) { s.omit_devices = true; }, "RemoteDesktop start failed: missing field `devices`"},
      {[](FakePortalScript& s) { s.open_pipewire_fails = true; },
       "Could not open PipeWire remote: OpenPipeWireRemote: not offered"},
      {[](FakePortalScript& s) { s.eis = FakePortalScript::Eis::silent; },
       "EIS received a RemoteDesktop session but failed to start: ConnectToEIS did not respond within 3s"},
  };
  auto connector = std::make_shared<RecordingConnector>();
  settings_.eis = connector;
  for (const Case& c : cases) {
    FakePortalScript script;
    c.script(script);
    FakePortal portal(script);
    PortalRun run(settings_);
    EXPECT_EQ(text_of(run.next()), c.text);
    run.finish();
  }
}

TEST_F(PortalTest, EisModeSendsInputToTheEisClient) {
  FakePortalScript script;
  script.eis = FakePortalScript::Eis::socket;
  FakePortal portal(script);
  auto connector = std::make_shared<RecordingConnector>();
  settings_.eis = connector;
  ::testing::internal::CaptureStderr();
  {
    PortalRun run(settings_);
    ASSERT_EQ(text_of(run.next()), "grant");
    ASSERT_EQ(run.input->try_send(Motion{0.25, 0.5}), SendStatus::sent);
    ASSERT_EQ(run.input->try_send(Printable{30, 97, true}), SendStatus::sent);
    ASSERT_EQ(run.input->try_send(Scroll{1, 0}), SendStatus::sent);
    ASSERT_EQ(run.input->try_send(ReleaseAll{}), SendStatus::sent);
    run.shared->stop_requested = true;  // may be seen before every action ran
    run.finish();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(connector->got_socket);
  EXPECT_NE(log.find("kavlud-pipewire: EIS input live (absolute pointer: true, layout-independent text: false)\n"),
            std::string::npos);
  EXPECT_TRUE(portal.calls_of("NotifyPointerMotionAbsolute").empty());
  // Depending on when the stop flag was seen, a prefix of the actions ran.
  const std::vector<std::string> all = {"pointer 0.250000 0.500000 m44", "key 30", "text 97", "release"};
  ASSERT_LE(connector->log.size(), all.size());
  for (std::size_t i = 0; i < connector->log.size(); ++i) EXPECT_EQ(connector->log[i], all[i]);
}

TEST_F(PortalTest, EisModeLogsFailuresAndNoDevice) {
  FakePortalScript script;
  script.eis = FakePortalScript::Eis::socket;
  FakePortal portal(script);
  settings_.eis = std::make_shared<RecordingConnector>();
  ::testing::internal::CaptureStderr();
  {
    PortalRun run(settings_);
    ASSERT_EQ(text_of(run.next()), "grant");
    ASSERT_EQ(run.input->try_send(Keycode{30, true}), SendStatus::sent);
    ASSERT_EQ(run.input->try_send(Scroll{0, -2}), SendStatus::sent);
    run.finish();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kavlud-pipewire: EIS device unavailable for Keycode { code: 30, pressed: true }\n"),
            std::string::npos);
  EXPECT_NE(log.find("kavlud-pipewire: EIS input failed for Scroll { steps_x: 0, steps_y: -2 }: disconnected\n"),
            std::string::npos);
}

TEST_F(PortalTest, OldRemoteDesktopVersionUsesNotifyWithoutConnectToEis) {
  FakePortalScript script;
  script.remote_desktop_version = 1;
  script.eis = FakePortalScript::Eis::socket;
  script.screen_cast_version = 1;  // the cursor modes are not even read
  script.cursor_modes = 4;
  FakePortal portal(script);
  settings_.eis = std::make_shared<RecordingConnector>();
  PortalRun run(settings_);
  ASSERT_EQ(text_of(run.next()), "grant");
  ASSERT_EQ(run.input->try_send(Keysym{65, true}), SendStatus::sent);
  ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeysym", 1));
  run.finish();
  EXPECT_TRUE(portal.calls_of("ConnectToEIS").empty());
  EXPECT_NE(portal.calls_of("SelectSources")[0].parameters.find("'cursor_mode': <uint32 2>"), std::string::npos);
}

// A portal that stops answering input calls must not keep a stop from
// closing the session: the call in progress gets a last while, then it is
// given up.
TEST_F(PortalTest, StopClosesTheSessionWhileAnInputCallHangs) {
  FakePortalScript script;
  script.hold_notify = true;
  FakePortal portal(script);
  settings_.timeouts.notify_after_stop = 50ms;
  ::testing::internal::CaptureStderr();
  auto run = std::make_shared<PortalRun>(settings_);
  ASSERT_EQ(text_of(run->next()), "grant");
  ASSERT_EQ(run->input->try_send(Keycode{30, true}), SendStatus::sent);
  ASSERT_EQ(run->input->try_send(ReleaseAll{}), SendStatus::sent);
  ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", 1));
  request_pipewire_stop(*run->shared);
  const bool closed = finishes_within([run] { run->finish(); }, 3000ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed) << "the portal thread is still waiting for the portal";
  EXPECT_NE(log.find("kavlud-pipewire: portal input failed: NotifyKeyboardKeycode: given up, the session is closing\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kavlud-pipewire: closing RemoteDesktop session\n"), std::string::npos);
  EXPECT_TRUE(portal.calls_of("NotifyPointerButton").empty());  // the queued release is not started after the stop
}

TEST_F(PortalTest, CancelBeforeTheFirstFrameEndsTheSession) {
  FakePortal portal(FakePortalScript{});
  PortalRun run(settings_);
  ASSERT_EQ(text_of(run.next()), "grant");
  run.cancel.reset();  // the signal's owner is gone: a cancel
  EXPECT_EQ(text_of(run.next()), "Capture startup was canceled");
  EXPECT_TRUE(run.shared->stop_requested);
  run.finish();
}

TEST_F(PortalTest, CancelAfterTheFirstFrameHasNoEffect) {
  FakePortal portal(FakePortalScript{});
  PortalRun run(settings_);
  ASSERT_EQ(text_of(run.next()), "grant");
  run.shared->frame_seen = true;
  // The input loop polls the cancel branch before it hands on an action: once
  // the portal has the key, the branch has seen the frame.
  ASSERT_EQ(run.input->try_send(Keycode{1, true}), SendStatus::sent);
  ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", 1));
  run.shared->frame_seen = false;  // a later stream reset changes nothing
  run.cancel->set(true);
  ASSERT_EQ(run.input->try_send(Keycode{2, true}), SendStatus::sent);
  ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", 2));
  EXPECT_FALSE(run.startup->try_receive().has_value());
  EXPECT_FALSE(run.shared->stop_requested);
  run.finish();
}

TEST_F(PortalTest, NoPortalOnTheBus) {
  ::testing::internal::CaptureStderr();
  PortalRun run(settings_);
  const std::string text = text_of(run.next());
  run.finish();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(text.starts_with("The RemoteDesktop portal is unavailable: Get version: ")) << text;
  EXPECT_NE(log.find("kavlud-pipewire: register_host_app(com.kavlud.Agent): "), std::string::npos);
}

TEST(PortalRules, ActionDebugFormAndAppIds) {
  EXPECT_EQ(describe_input_action(Motion{0.5, 1.0}), "Motion { x: 0.5, y: 1.0 }");
  EXPECT_EQ(describe_input_action(Printable{30, 97, false}), "Printable { code: 30, sym: 97, pressed: false }");
  EXPECT_EQ(describe_input_action(ReleaseAll{}), "ReleaseAll");
  EXPECT_TRUE(validate_app_id("com.kavlud.Agent").has_value());
  for (const char* bad : {"", "kavlud", "com..x", "com.1x", "com.ka vlud", ".com.x"}) {
    EXPECT_FALSE(validate_app_id(bad).has_value()) << bad;
  }
}

// ---- The capture lifecycle on the same fake ----

class CaptureLifecycleTest : public PortalTest {
 protected:
  PipeWireCaptureSettings capture_settings() {
    PipeWireCaptureSettings s;
    s.portal = settings_;
    s.capture = PipeWireCaptureTimeouts{5000ms, 100ms, 100ms, 5ms, 5ms};
    return s;
  }
  static WatchReceiver<bool> no_cancel(std::optional<WatchSender<bool>>& keep) {
    auto [tx, rx] = make_watch(false);
    keep.emplace(std::move(tx));
    return rx;
  }
  // Puts a 4 x 4 frame of the live stream into the slot, as the PipeWire
  // thread would.
  static void inject_frame(PipeWireShared& shared, std::uint32_t node) {
    {
      std::lock_guard lock(shared.state_lock);
      shared.current_node = node;
      shared.streaming = true;
    }
    std::lock_guard lock(shared.state_lock);
    std::lock_guard slot(shared.frame_mutex);
    shared.frame.pixels.assign(4 * 4 * 4, 9);
    shared.frame.width = 4;
    shared.frame.height = 4;
    shared.frame.node = node;
    shared.frame.generation = shared.generation;
    ++shared.frame.sequence;
    shared.frame_seen = true;
  }
};

TEST_F(CaptureLifecycleTest, NewSessionWithoutFramesStaysRetainedAndIdle) {
  FakePortal portal(FakePortalScript{});
  PipeWireCaptureService service(capture_settings());
  std::optional<WatchSender<bool>> keep;
  ::testing::internal::CaptureStderr();
  auto capture = service.start_pipewire_capture(0, no_cancel(keep));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().message,
            "PipeWire did not send a new frame within 0s (node 44 (800x600)). Check portal/PipeWire compatibility "
            "and the kavlud-pipewire log");
  EXPECT_FALSE(capture.error().from_retained_session);
  EXPECT_NE(log.find("kavlud-pipewire: capture idle; retaining healthy RemoteDesktop session\n"), std::string::npos);

  auto session = service.retained_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->shared->capture_clients, 0u);
  EXPECT_TRUE(portal_session_alive(*session));
  EXPECT_FALSE(service.send_portal_input(Motion{0.1, 0.1}));
  EXPECT_TRUE(service.send_portal_input(ReleaseAll{}));
  EXPECT_FALSE(service.portal_input_available());
  const auto displays = list_wayland_displays(service);
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0], (video::DisplayInfo{0, 800, 600, 0, 0, "Display 1", true}));

  // A display the session does not have.
  auto beyond = service.start_pipewire_capture(3, no_cancel(keep));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "Display 4 is unavailable in PipeWire");
  EXPECT_TRUE(beyond.error().from_retained_session);
  EXPECT_EQ(service.retained_session(), session);

  EXPECT_TRUE(service.release_pipewire_session().has_value());
  EXPECT_EQ(service.retained_session(), nullptr);
  EXPECT_FALSE(portal_session_alive(*session));
}

TEST_F(CaptureLifecycleTest, ReusedSessionDeliversItsRetainedFrameAndTracksStreamHealth) {
  FakePortal portal(FakePortalScript{});
  PipeWireCaptureService service(capture_settings());
  std::optional<WatchSender<bool>> keep;
  ASSERT_FALSE(service.start_pipewire_capture(0, no_cancel(keep)).has_value());
  auto session = service.retained_session();
  ASSERT_NE(session, nullptr);
  inject_frame(*session->shared, 44);

  ::testing::internal::CaptureStderr();
  auto started = service.start_pipewire_capture(0, no_cancel(keep));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_NE(log.find("kavlud-pipewire: reusing live RemoteDesktop session (capture clients: 1)\n"), std::string::npos);
  EXPECT_NE(log.find("kavlud-pipewire: bootstrapping retained static frame generation 1\n"), std::string::npos);
  WaylandCapturer capturer(std::move(*started));
  EXPECT_TRUE(capturer.reused());
  EXPECT_TRUE(service.portal_input_available());

  auto frame = capturer.take_frame();
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(frame->width, 4u);
  EXPECT_EQ(frame->stride, 16u);
  EXPECT_EQ(frame->pixels.size(), 64u);
  EXPECT_EQ(service.release_pipewire_session().error(), "PipeWire is still in use by active capture (1)");

  // Sent while current: the send runs and the frame can be confirmed.
  auto sent = capturer.send_packet([] { return true; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(capturer.frame_still_current());
  EXPECT_EQ(capturer.take_frame().error().message, "pipewire frame pending");  // nothing newer

  inject_frame(*session->shared, 44);
  ASSERT_TRUE(capturer.take_frame().has_value());
  reset_pipewire_frame_state(*session->shared);  // e.g. the stream paused
  EXPECT_FALSE(capturer.frame_still_current());
  EXPECT_FALSE(capturer.send_packet([] { return true; }).has_value());
  auto blocked = capturer.take_frame();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, video::StreamFrameError::Kind::would_block);
  EXPECT_EQ(blocked.error().message, "pipewire stream is not currently streaming");

  record_pipewire_error(*session->shared, "PipeWire stream error: gone");
  blocked = capturer.take_frame();
  EXPECT_EQ(blocked.error().kind, video::StreamFrameError::Kind::fatal);
  EXPECT_EQ(blocked.error().message, "PipeWire stream error: gone");
  EXPECT_EQ(capturer.change_display(2).error(), "Display 3 is unavailable in PipeWire");

  // A start now finds the session unusable and replaces it.
  ::testing::internal::CaptureStderr();
  auto replaced = service.start_pipewire_capture(0, no_cancel(keep));
  const std::string replace_log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(replaced.has_value());
  EXPECT_NE(replace_log.find("kavlud-pipewire: retained ACTIVE session not reusable (session failed: PipeWire stream "
                             "error: gone); replacing it\n"),
            std::string::npos);
  EXPECT_NE(service.retained_session(), session);
}

// The last capture's release of held keys and buttons must reach the portal
// even when the input queue is full at that moment.
TEST_F(CaptureLifecycleTest, TheLastCaptureReleasesHeldInputEvenThroughAFullQueue) {
  FakePortal portal(FakePortalScript{});
  PipeWireCaptureSettings settings = capture_settings();
  settings.input_queue = 4;
  PipeWireCaptureService service(settings);
  std::optional<WatchSender<bool>> keep;
  ASSERT_FALSE(service.start_pipewire_capture(0, no_cancel(keep)).has_value());  // no frame: idle
  auto session = service.retained_session();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", 8));  // the idle session's release
  inject_frame(*session->shared, 44);
  auto capture = service.start_pipewire_capture(0, no_cancel(keep));
  ASSERT_TRUE(capture.has_value()) << capture.error().message;

  // Twice: the place kept for the release is taken again for the next one.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = portal.calls_of("NotifyKeyboardKeycode").size();
    // The first press hangs in the portal; the queue fills up behind it.
    portal.hold_calls();
    ASSERT_TRUE(service.send_portal_input(Keycode{42, true}));
    ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", before + 1));
    std::size_t queued = 0;
    while (queued < 10 && service.send_portal_input(Keycode{30, true})) ++queued;
    EXPECT_EQ(queued, 4u);  // the queue's limit holds for ordinary input
    capture->reset();       // the last capture goes
    portal.answer_held_calls();

    // Every press, then the release after them.
    ASSERT_TRUE(portal.wait_for_calls("NotifyKeyboardKeycode", before + 13));
    std::vector<std::string> keys;
    for (const auto& call : portal.calls_of("NotifyKeyboardKeycode")) {
      keys.push_back(call.parameters.substr(call.parameters.find("}, ") + 3));
    }
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(keys, (std::vector<std::string>{"42, 1)", "30, 1)", "30, 1)", "30, 1)", "30, 1)", "42, 0)", "54, 0)",
                                              "29, 0)", "97, 0)", "56, 0)", "100, 0)", "125, 0)", "126, 0)"}));
    EXPECT_EQ(portal.calls_of("NotifyPointerButton").size(), 3u + 3u * static_cast<std::size_t>(round));

    inject_frame(*session->shared, 44);
    capture = service.start_pipewire_capture(0, no_cancel(keep));
    ASSERT_TRUE(capture.has_value()) << capture.error().message;
  }
  capture->reset();
  EXPECT_TRUE(service.release_pipewire_session().has_value());
}

TEST_F(CaptureLifecycleTest, PortalRefusalFailsTheStartAndRetainsNothing) {
  FakePortalScript script;
  script.start_code = 1;
  FakePortal portal(script);
  PipeWireCaptureService service(capture_settings());
  std::optional<WatchSender<bool>> keep;
  auto capture = service.start_pipewire_capture(0, no_cancel(keep));
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().message, "The user denied remote desktop access: Portal request didn't succeed: Cancelled");
  EXPECT_EQ(service.retained_session(), nullptr);
  EXPECT_FALSE(service.list_pipewire_displays().has_value());
  EXPECT_EQ(list_wayland_displays(service), (std::vector<video::DisplayInfo>{{0, 1920, 1080, 0, 0, "Display 1", true}}));

  auto [cancel_tx, cancel_rx] = make_watch(true);
  EXPECT_EQ(service.start_pipewire_capture(0, cancel_rx).error().message, "Capture startup was canceled");
}

TEST_F(CaptureLifecycleTest, PortalThatNeverAnswersTimesOutAndEndsItsThread) {
  FakePortalScript script;
  script.start_silent = true;
  FakePortal portal(script);
  PipeWireCaptureSettings settings = capture_settings();
  settings.capture.permission = 100ms;
  PipeWireCaptureService service(settings);
  std::optional<WatchSender<bool>> keep;
  auto capture = service.start_pipewire_capture(0, no_cancel(keep));  // returns: the portal thread was joined
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().message, "Waiting for remote desktop permission timed out");
  EXPECT_EQ(service.retained_session(), nullptr);
}

}  // namespace
}  // namespace kavlud::pipewire_capture
