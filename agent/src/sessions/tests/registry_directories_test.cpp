// The remote view's directory over the session registry: lookups of both
// maps and the active-session slot, the activation, where frames and
// keyframe counts go.

#include "sessions/registry_directories.hpp"

#include "common/runtime.hpp"

#include <gtest/gtest.h>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;

records::RemoteSession record(const std::string& id, const std::string& target) {
  records::RemoteSession s;
  s.id = id;
  s.status = "active";
  s.target_device_id = target;
  s.connection_mode = "relay";
  s.relay_fallback.node_id = "relay-2";
  return s;
}

class RegistryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    env->state = std::make_shared<app_state::AppState>(config::AppConfig{}, config::ConfigStore(std::nullopt), nullptr);
    runtime.block_on([](SessionRegistry& r) -> asio::awaitable<void> {
      auto viewers = co_await r.viewer.lock();
      viewers->sessions.emplace("v-1", prepare_viewer_session_runtime(record("v-1", "dev-host")));
      auto hosts = co_await r.host.lock();
      build_target_session_state(*hosts, prepare_target_session_runtime(record("h-1", "dev-self")));
    }(registry()));
  }
  SessionRegistry& registry() { return env->state->sessions; }

  Runtime runtime{RuntimeOptions{1, 1}};
  std::shared_ptr<SessionEnvironment> env = std::make_shared<SessionEnvironment>();
  RegistryViewerDirectory directory{env, {}};
};

TEST_F(RegistryDirectory, LooksUpBothMapsAndActivatesAViewerSession) {
  auto viewer = runtime.block_on(directory.find_viewer_session("v-1"));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->record.target_device_id, std::optional<std::string>("dev-host"));
  EXPECT_EQ(viewer->record.fallback_relay_node_id, std::optional<std::string>("relay-2"));
  EXPECT_FALSE(runtime.block_on(directory.find_viewer_session("h-1")));
  EXPECT_TRUE(runtime.block_on(directory.find_host_session("h-1")));
  EXPECT_FALSE(runtime.block_on(directory.find_host_session("v-1")));
  EXPECT_FALSE(runtime.block_on(directory.active_session_id()));

  runtime.block_on(directory.make_active_viewer_session(*viewer));
  EXPECT_EQ(runtime.block_on(directory.active_session_id()), std::optional<std::string>("v-1"));
  EXPECT_EQ(runtime.block_on(directory.active_role()), std::optional<std::string>("initiator"));
  auto active = runtime.block_on(directory.active_session_record());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->connection_mode, std::optional<std::string>("relay"));

  // An entry the registry no longer holds changes nothing.
  remote_view::ViewerSessionEntry gone = *viewer;
  gone.record.session_id = "v-gone";
  runtime.block_on(directory.make_active_viewer_session(gone));
  EXPECT_EQ(runtime.block_on(directory.active_session_id()), std::optional<std::string>("v-1"));
}

TEST_F(RegistryDirectory, FramesGoThroughTheSessionsBridgeAndKeyframesCountOnItsCounters) {
  // No bridge runs yet.
  auto unsent = runtime.block_on(directory.send_relay_frame(std::string("v-1"), 4, {}, "too large"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error(), "The bridge is not running");

  // A bridge sender in the entry's slot receives the frame.
  transport::RelayHandle slot;
  std::shared_ptr<viewer_session::ViewerCounters> counters;
  {
    auto viewers = registry().viewer.try_lock();
    ASSERT_TRUE(viewers);
    slot = (*viewers)->sessions.at("v-1").bridge_slot;
    counters = (*viewers)->sessions.at("v-1").metrics.viewer;
  }
  auto [sender, receiver] = transport::make_bridge_queue();
  runtime.block_on(transport::install_bridge_sender(slot, std::move(sender)));
  auto sent = runtime.block_on(directory.send_relay_frame(std::string("v-1"), 4, {}, "too large"));
  EXPECT_TRUE(sent) << sent.error();

  directory.count_keyframe_request(std::string("v-1"));
  directory.count_keyframe_request(std::nullopt);
  EXPECT_EQ(counters->keyframe_requests_sent.load(), 1u);
  EXPECT_EQ(registry().app.metrics.viewer->keyframe_requests_sent.load(), 1u);
  EXPECT_EQ(&directory.default_gate(), registry().app.display_state.get());
}

}  // namespace
}  // namespace kavlud::sessions
