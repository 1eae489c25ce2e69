// Wayland input as the program sets it up (program_capture_settings): a
// portal that offers ConnectToEIS gets the input through our EI client, on
// the socket of an EIS stand-in, and none through the portal's Notify calls;
// a portal without ConnectToEIS gets it through Notify. The fake portal runs
// on a private D-Bus bus; the portal thread is the one the capture starts.

#include "app/context.hpp"
#include "eis/tests/fake_eis_server.hpp"
#include "eis/tests/test_keymaps.hpp"
#include "fake_portal.hpp"
#include "pipewire_capture/portal_session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::app {
namespace {

namespace fs = std::filesystem;
namespace pw = pipewire_capture;
using namespace std::chrono_literals;

std::vector<eis::testing::FakeDevice> stand_in_devices() {
  eis::testing::FakeDevice pointer;
  pointer.interfaces = {"ei_pointer_absolute", "ei_button", "ei_scroll"};
  pointer.regions = {{"m44", 0, 0, 800, 600}};
  eis::testing::FakeDevice keyboard;
  keyboard.interfaces = {"ei_keyboard"};
  keyboard.keymap = eis::testing::keymap_text("us");
  return {pointer, keyboard};
}

// The portal thread with the program's settings; only the restore token goes
// to a folder of the test's own.
class PortalThread {
 public:
  explicit PortalThread(const fs::path& dir) {
    pw::PortalSettings settings = program_capture_settings().portal;
    settings.token_store = pw::RestoreTokenStore(UserFiles(dir / "kavlud"));
    auto [startup_tx, startup_rx] = make_channel<pw::PortalStartupMessage>(2);
    auto [input_tx, input_rx] = make_channel<pw::PortalInputAction>(64);
    auto [cancel_tx, cancel_rx] = make_watch(false);
    input_.emplace(std::move(input_tx));
    startup_.emplace(std::move(startup_rx));
    cancel_.emplace(std::move(cancel_tx));
    auto args = std::make_shared<pw::PortalThreadArgs>(pw::PortalThreadArgs{
        std::move(startup_tx), std::move(input_rx), shared_, std::move(cancel_rx), 0, std::move(settings)});
    thread_ = std::thread([args] { pw::run_pipewire_capture_runtime(std::move(*args)); });
  }
  ~PortalThread() { finish(); }
  PortalThread(const PortalThread&) = delete;
  PortalThread& operator=(const PortalThread&) = delete;

  // Whether the portal granted the session (the error text otherwise).
  std::string started() {
    auto message = startup_->receive_blocking_for(20s);
    if (!message) return "no start-up message";
    if (const auto* text = std::get_if<std::string>(&*message)) return *text;
    return "grant";
  }
  void send(pw::PortalInputAction action) { ASSERT_EQ(input_->try_send(std::move(action)), SendStatus::sent); }
  void finish() {
    input_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<pw::PipeWireShared> shared_ = std::make_shared<pw::PipeWireShared>();
  std::optional<Sender<pw::PortalInputAction>> input_;
  std::optional<Receiver<pw::PortalStartupMessage>> startup_;
  std::optional<WatchSender<bool>> cancel_;
  std::thread thread_;
};

class WaylandInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavlud-wayland-input-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  pw::testing::PrivateBus bus_;
  fs::path dir_;
};

TEST_F(WaylandInput, ThePortalsEisSocketCarriesTheInputWhenItIsOffered) {
  eis::testing::FakeEisServer eis_server(stand_in_devices());
  pw::testing::FakePortalScript script;
  script.eis = pw::testing::FakePortalScript::Eis::socket;
  script.eis_fd = [&eis_server] { return eis_server.take_client_fd().release(); };
  pw::testing::FakePortal portal(script);
  PortalThread thread(dir_);
  ASSERT_EQ(thread.started(), "grant");

  thread.send(pw::Motion{0.5, 0.5});
  thread.send(pw::Button{272, true});
  thread.send(pw::Keycode{30, true});
  thread.send(pw::ReleaseAll{});
  EXPECT_TRUE(eis_server.wait_for("motion_absolute 399.5 299.5", 10s));
  EXPECT_TRUE(eis_server.wait_for("button 272 1", 10s));
  EXPECT_TRUE(eis_server.wait_for("key 30 1", 10s));
  EXPECT_TRUE(eis_server.wait_for("button 272 0", 10s));
  thread.finish();
  EXPECT_EQ(portal.calls_of("ConnectToEIS").size(), 1u);
  for (const char* notify : {"NotifyPointerMotionAbsolute", "NotifyPointerButton", "NotifyKeyboardKeycode"}) {
    EXPECT_TRUE(portal.calls_of(notify).empty()) << notify;
  }
}

TEST_F(WaylandInput, APortalWithoutConnectToEisGetsTheInputThroughNotify) {
  pw::testing::FakePortalScript script;
  script.eis = pw::testing::FakePortalScript::Eis::error;
  pw::testing::FakePortal portal(script);
  PortalThread thread(dir_);
  ASSERT_EQ(thread.started(), "grant");

  thread.send(pw::Motion{0.5, 0.5});
  thread.send(pw::Button{272, true});
  EXPECT_TRUE(portal.wait_for_calls("NotifyPointerButton", 1));
  thread.finish();
  EXPECT_EQ(portal.calls_of("ConnectToEIS").size(), 1u);
  const auto motion = portal.calls_of("NotifyPointerMotionAbsolute");
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_NE(motion[0].parameters.find("44, 399.5, 299.5)"), std::string::npos) << motion[0].parameters;
}

}  // namespace
}  // namespace kavlud::app
