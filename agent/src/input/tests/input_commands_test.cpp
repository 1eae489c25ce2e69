#include "input/input_commands.hpp"

#include "common/runtime.hpp"
#include "input/tests/injector_fakes.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kavlud::input {
namespace {

using ::testing::HasSubstr;

std::string b64(std::string_view text) {
  return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class FakeRoute final : public ViewerInputRoute {
 public:
  boost::asio::awaitable<std::optional<std::string>> active_viewer_session() override { co_return active; }
  boost::asio::awaitable<transport::RelayHandle> relay_handle(const std::optional<std::string>& session_id) override {
    asked.push_back(session_id.value_or("<none>"));
    co_return handle;
  }
  bool input_allowed(const std::optional<std::string>& session_id) override {
    return session_id && allowed.contains(*session_id);
  }
  std::optional<std::string> active = "s-active";
  std::set<std::string> allowed{"s-active", "s-2"};
  std::vector<std::string> asked;
  transport::RelayHandle handle = transport::make_relay_handle();
};

class RelaySendInputTest : public ::testing::Test {
 protected:
  RelaySendInputTest() {
    auto [sender, receiver] = transport::make_bridge_queue();
    route_.handle->sender = sender;
    queue_.emplace(std::move(receiver));
  }
  std::expected<nlohmann::json, std::string> send(std::string data, std::optional<std::string> session = {}) {
    return runtime_.block_on(relay_send_input(route_, std::move(data), std::move(session)));
  }
  // The payload texts of the frames queued so far.
  std::vector<std::string> frames() {
    std::vector<std::string> texts;
    while (auto frame = queue_->try_receive()) {
      EXPECT_EQ((*frame)[0], transport::FRAME_INPUT);
      texts.emplace_back(frame->begin() + 5, frame->end());
    }
    return texts;
  }
  Runtime runtime_{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
  FakeRoute route_;
  std::optional<transport::BridgeReceiver> queue_;
};

TEST_F(RelaySendInputTest, SendsTheEventWithWheelDeltasBackInWireDirection) {
  struct Case {
    const char* text;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {R"({"type":"wheel","delta_y":-100})", R"({"delta_y":100.0,"type":"wheel"})"},
      {R"({"type":"wheel","delta_x":"5","delta_y":2.5})", R"({"delta_x":"5","delta_y":-2.5,"type":"wheel"})"},
      {R"({"y":0.5,"type":"mousemove","x":0.25})", R"({"type":"mousemove","x":0.25,"y":0.5})"},
      {R"({"type":"Wheel","delta_y":-100})", R"({"delta_y":-100,"type":"Wheel"})"},
      {"not json at all", "not json at all"},
  };
  for (const Case& c : cases) {
    auto result = send(b64(c.text));
    ASSERT_TRUE(result) << c.text << ": " << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(frames(), std::vector<std::string>{c.sent}) << c.text;
  }
  EXPECT_EQ(route_.asked.back(), "s-active");
}

TEST_F(RelaySendInputTest, RefusesBadDataAndSendsNothingWhileInputIsNotAllowed) {
  EXPECT_THAT(send("%%%").error(), HasSubstr("Invalid IPC data (base64): "));
  EXPECT_EQ(send(b64("\xff\xfe")).error(), kInvalidInputEvent);
  EXPECT_TRUE(send(b64(R"({"type":"keydown"})"), "s-behind-sas"));
  route_.active.reset();
  EXPECT_TRUE(send(b64(R"({"type":"keydown"})")));
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(send(b64(R"({"type":"keyup"})"), "s-2"));
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_TRUE(send("", "s-2"));  // no bytes: sent as they are
  EXPECT_EQ(frames(), std::vector<std::string>{""});
  route_.handle->sender.reset();
  EXPECT_EQ(send(b64(R"({"type":"keyup"})"), "s-2").error(), transport::kBridgeNotRunning);
}

TEST(InjectInput, UsesTheHostSessionsFlagAndReleasesOnlyWithoutOne) {
  auto log = std::make_shared<testing::Recorded>();
  CaptureAreaStore area;
  area.set({100, 100, 0, 0});
  InputInjector injector(InputBackends{
      .is_wayland = {},
      .open_x11 = [log]() -> std::expected<std::unique_ptr<X11Injection>, std::string> {
        return std::make_unique<testing::RecordingX11>(log);
      },
      .portal = nullptr,
      .capture_area = &area});
  auto session = std::make_shared<InputSession>(std::make_shared<std::atomic<bool>>(true));
  const HostInputLookup lookup = [&](const std::string& id) {
    return id == "host-1" ? session : std::shared_ptr<InputSession>();
  };
  EXPECT_EQ(inject_input(injector, lookup, R"({"type":"mousedown"})", std::nullopt), nlohmann::json(false));
  EXPECT_EQ(inject_input(injector, lookup, R"({"type":"mousedown"})", "host-2"), nlohmann::json(false));
  EXPECT_EQ(inject_input(injector, lookup, R"({"type":"mousedown"})", "host-1"), nlohmann::json(true));
  EXPECT_EQ(inject_input(injector, lookup, R"({"type":"mouseup","x":0.1,"y":0.1})", std::nullopt),
            nlohmann::json(true));
  EXPECT_EQ(log->lines, (std::vector<std::string>{"move 0,0", "button 1 down"}));
  EXPECT_THAT(inject_input(injector, lookup, "{", "host-1").error(), HasSubstr("Invalid input event: "));

  // The control loop's sink: its own reading of the flag must allow too.
  const std::shared_ptr<host_session::HostInputSink> sink = make_host_input_sink(session, injector);
  EXPECT_EQ(sink->dispatch_input_event(R"({"type":"keydown","code":"Tab"})", false), false);
  EXPECT_EQ(sink->dispatch_input_event(R"({"type":"mouseup","x":0.5,"y":0.5})", false), true);
  EXPECT_EQ(log->lines.back(), "button 1 up");
}

}  // namespace
}  // namespace kavlud::input
