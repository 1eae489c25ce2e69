#include "remote_view/commands.hpp"

#include "common/runtime.hpp"
#include "common/tests/recording_events.hpp"
#include "fake_window_ops.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kavlud::remote_view {
namespace {

namespace asio = boost::asio;

class FakeDirectory : public ViewerSessionDirectory {
 public:
  asio::awaitable<std::optional<ViewerSessionEntry>> find_viewer_session(const std::string& id) override {
    auto it = viewers.find(id);
    co_return it == viewers.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<std::optional<SessionRecordInfo>> find_host_session(const std::string& id) override {
    auto it = hosts.find(id);
    co_return it == hosts.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<std::optional<std::string>> active_session_id() override { co_return active_id; }
  asio::awaitable<std::optional<std::string>> active_role() override { co_return role; }
  asio::awaitable<std::optional<SessionRecordInfo>> active_session_record() override { co_return active_record; }
  asio::awaitable<void> make_active_viewer_session(const ViewerSessionEntry& entry) override {
    active_id = entry.record.session_id;
    role = "initiator";
    active_record = entry.record;
    co_return;
  }
  asio::awaitable<nlohmann::json> metrics_snapshot(const std::optional<std::string>& id, std::uint32_t fps) override {
    co_return nlohmann::json{{"capture_fps_target", fps}, {"of", id ? *id : "app"}};
  }
  std::uint8_t capture_fps_level() override { return level; }
  void count_keyframe_request(const std::optional<std::string>&) override { ++keyframes_counted; }
  asio::awaitable<std::expected<void, std::string>> send_relay_frame(const std::optional<std::string>& id,
                                                                     std::uint8_t type, std::vector<std::uint8_t> payload,
                                                                     std::string oversize) override {
    sent.push_back({id, type, std::string(payload.begin(), payload.end()), oversize});
    if (send_error) co_return std::unexpected(*send_error);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> allow_parallel_commit(const std::string& id) override {
    commits.push_back(id);
    co_return;
  }
  displays::DisplayGate& default_gate() override { return fallback_gate; }
  std::expected<void, std::string> save_viewer_display(const std::string& target, std::uint32_t index) override {
    saved[target] = index;
    return {};
  }

  struct Sent {
    std::optional<std::string> id;
    std::uint8_t type;
    std::string payload;
    std::string oversize;
  };
  std::map<std::string, ViewerSessionEntry> viewers;
  std::map<std::string, SessionRecordInfo> hosts;
  std::optional<std::string> active_id;
  std::optional<std::string> role;
  std::optional<SessionRecordInfo> active_record;
  std::uint8_t level = 0;
  int keyframes_counted = 0;
  std::vector<Sent> sent;
  std::optional<std::string> send_error;
  std::vector<std::string> commits;
  std::map<std::string, std::uint32_t> saved;
  displays::DisplayGate fallback_gate;
};

// A gate that shows display 0 of the host.
std::shared_ptr<displays::DisplayGate> open_gate() {
  auto gate = std::make_shared<displays::DisplayGate>();
  const std::vector<video::DisplayInfo> displays = {{0, 1920, 1080, 0, 0, "Display 1", true},
                                                    {1, 1280, 1024, 1920, 0, "Display 2", false}};
  gate->apply_display_list_to_gate(0, displays, false, std::nullopt);
  return gate;
}

struct CommandFixture {
  kavlud::testing::RecordingEvents events;
  ViewerSessionTables tables;
  NativeView native{events, tables, PreparationMode::manual};
  ViewerPresentation presentation{events, native, tables};
  testing::FakeWindowOps ops;
  std::shared_ptr<testing::InlinePoster> poster = std::make_shared<testing::InlinePoster>();
  FakeDirectory sessions;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  RemoteViewWindow window{events, native, ops, poster, runtime.executor(),
                          [] { return std::expected<void, std::string>{}; },
                          [](std::string_view t) { return std::string(t); }};
  RemoteViewContext context{native, presentation, window, sessions};

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  void add_viewer(const std::string& id, SessionRecordInfo record, std::shared_ptr<displays::DisplayGate> gate = open_gate()) {
    record.session_id = id;
    sessions.viewers[id] = ViewerSessionEntry{std::move(record), std::move(gate), std::make_shared<int>(1)};
  }
};

TEST(RemoteViewerStatus, KeysInOrderAndRoleDetailsByRegistry) {
  CommandFixture f;
  f.sessions.level = 9;
  f.sessions.role = "initiator";
  f.sessions.active_record = SessionRecordInfo{"act", "T", "relay", "n1", std::nullopt};
  auto status = f.run(get_remote_viewer_status(f.context, std::nullopt));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(),
            R"({"sas_visible":false,"frame_received":false,"role":"initiator","connection_mode":null,)"
            R"("relay_node_id":null,"metrics":{"capture_fps_target":5,"of":"app"},"capture_fps_target":5,)"
            R"("native_frame_black":null})");

  f.add_viewer("v", SessionRecordInfo{"", "T", "p2p", std::nullopt, "fallback-node"});
  f.presentation.register_viewer_presentation("v", true);
  f.sessions.level = 1;
  status = f.run(get_remote_viewer_status(f.context, std::string("v")));
  EXPECT_EQ((*status)["role"], "initiator");
  EXPECT_EQ((*status)["relay_node_id"], "fallback-node");
  EXPECT_EQ((*status)["connection_mode"], "p2p");
  EXPECT_EQ((*status)["sas_visible"], true);
  EXPECT_EQ((*status)["capture_fps_target"], 20);

  f.sessions.hosts["h"] = SessionRecordInfo{"h", std::nullopt, "relay", "n2", "n3"};
  status = f.run(get_remote_viewer_status(f.context, std::string("h")));
  EXPECT_EQ((*status)["role"], "target");
  EXPECT_EQ((*status)["relay_node_id"], "n2");

  // Unknown id: the active slot's role; its record only when it is this one.
  status = f.run(get_remote_viewer_status(f.context, std::string("act")));
  EXPECT_EQ((*status)["connection_mode"], "relay");
  status = f.run(get_remote_viewer_status(f.context, std::string("other")));
  EXPECT_EQ((*status)["connection_mode"], nullptr);

  // Frames received but nothing painted yet: blackness unknown.
  f.presentation.set_viewer_sas_overlay("v", false);
  f.presentation.set_active_viewer_session_id(std::string("v"));
  f.native.set_open(true);
  f.presentation.present_viewer_frame(f.sessions.viewers["v"].view, 2, 2, std::vector<std::uint8_t>(16, 0),
                                      std::string("v"));
  status = f.run(get_remote_viewer_status(f.context, std::string("v")));
  EXPECT_EQ((*status)["frame_received"], true);
  EXPECT_EQ((*status)["native_frame_black"], nullptr);
  f.native.note_native_frame_painted();
  status = f.run(get_remote_viewer_status(f.context, std::string("v")));
  EXPECT_EQ((*status)["native_frame_black"], true);
}

TEST(SasVisibleCommand, HidingLetsTheParallelTransportCommit) {
  CommandFixture f;
  EXPECT_EQ(*f.run(set_viewer_sas_visible(f.context, "nobody", true)), nullptr);
  EXPECT_EQ(f.events.count("viewer-sas-visibility"), 0U);
  f.presentation.register_viewer_presentation("s", true);
  EXPECT_EQ(*f.run(set_viewer_sas_visible(f.context, "s", false)), nullptr);
  EXPECT_EQ(f.sessions.commits, std::vector<std::string>{"s"});
  EXPECT_EQ(f.events.count("viewer-sas-visibility"), 1U);
}

TEST(DisplayCommands, SelectSwitchesTheGateStoresTheChoiceAndSends) {
  CommandFixture f;
  f.add_viewer("a", SessionRecordInfo{"", "dev-a", {}, {}, {}});
  f.add_viewer("b", SessionRecordInfo{"", "dev-b", {}, {}, {}});
  f.presentation.set_active_viewer_session_id(std::string("a"));
  f.native.present_native_frame(2, 2, std::vector<std::uint8_t>(16, 9), std::string("a"), 0);
  auto& gate_a = *f.sessions.viewers["a"].gate;
  auto& gate_b = *f.sessions.viewers["b"].gate;

  // The display already shown: no switch, no blanking, but stored and sent.
  const auto generation = gate_a.display_gate_generation();
  ASSERT_TRUE(f.run(relay_send_display_select(f.context, std::string("a"), 0)));
  EXPECT_EQ(gate_a.display_gate_generation(), generation);
  EXPECT_TRUE(f.native.latest_frame());
  EXPECT_EQ(f.sessions.saved["dev-a"], 0U);
  ASSERT_EQ(f.sessions.sent.size(), 1U);
  EXPECT_EQ(f.sessions.sent[0].type, 6);
  EXPECT_EQ(f.sessions.sent[0].payload, R"({"type":"select_display","index":0})");
  EXPECT_EQ(f.sessions.sent[0].oversize, "The display message is too large");

  // Another session's gate switches without blanking the view.
  ASSERT_TRUE(f.run(relay_send_display_select(f.context, std::string("b"), 1)));
  EXPECT_EQ(gate_b.pending_display_selection(), 1U);
  EXPECT_TRUE(f.native.latest_frame());

  // The active session's switch blanks it; a failed send keeps the rest.
  f.sessions.send_error = "The bridge is not running";
  EXPECT_EQ(f.run(relay_send_display_select(f.context, std::string("a"), 1)).error(), "The bridge is not running");
  EXPECT_EQ(gate_a.pending_display_selection(), 1U);
  EXPECT_FALSE(f.native.latest_frame());
  EXPECT_EQ(f.sessions.saved["dev-a"], 1U);

  // No id and no active session: the default gate, the handle for none.
  f.sessions.send_error.reset();
  ASSERT_TRUE(f.run(relay_send_display_select(f.context, std::nullopt, 3)));
  EXPECT_EQ(f.sessions.fallback_gate.pending_display_selection(), 3U);
  EXPECT_EQ(f.sessions.sent.back().id, std::nullopt);

  ASSERT_TRUE(f.run(relay_request_display_list(f.context, std::string("a"))));
  EXPECT_EQ(f.sessions.sent.back().payload, R"({"type":"request_list"})");
}

TEST(DisplayCommands, PreferenceArmsOrCancelsWithoutSending) {
  CommandFixture f;
  f.add_viewer("a", SessionRecordInfo{"", "dev-a", {}, {}, {}});
  auto& gate = *f.sessions.viewers["a"].gate;
  const auto generation = gate.display_gate_generation();
  ASSERT_TRUE(f.run(set_viewer_display_preference(f.context, std::string("a"), std::nullopt)));
  EXPECT_EQ(gate.display_gate_generation(), generation);  // nothing pending: unchanged
  ASSERT_TRUE(f.run(set_viewer_display_preference(f.context, std::string("a"), 1U)));
  EXPECT_EQ(gate.pending_display_selection(), 1U);
  ASSERT_TRUE(f.run(set_viewer_display_preference(f.context, std::string("a"), std::nullopt)));
  EXPECT_FALSE(gate.pending_display_selection());
  EXPECT_TRUE(f.sessions.sent.empty());
  EXPECT_TRUE(f.sessions.saved.empty());
}

TEST(DisplayCommands, RefreshCountsTheKeyframeRequestEvenWhenTheSendFails) {
  CommandFixture f;
  f.sessions.send_error = "The relay channel is closed";
  EXPECT_EQ(f.run(refresh_native_remote_view(f.context, std::string("a"))).error(), "The relay channel is closed");
  EXPECT_EQ(f.sessions.keyframes_counted, 1);
  EXPECT_EQ(f.sessions.sent.back().type, 4);
  EXPECT_EQ(f.sessions.sent.back().oversize, "The keyframe request is too large");
}

TEST(ActiveViewerSession, UnknownSessionsAreRefusedKnownOnesBecomeActive) {
  CommandFixture f;
  EXPECT_EQ(f.run(set_active_viewer_session(f.context, "ghost")).error(), "Viewer session not found");
  EXPECT_FALSE(f.presentation.get_active_viewer_session_id());
  f.add_viewer("v", SessionRecordInfo{"", "dev", {}, {}, {}});
  f.sessions.send_error = "The bridge is not running";  // ignored
  EXPECT_EQ(*f.run(set_active_viewer_session(f.context, "v")), nullptr);
  EXPECT_EQ(f.sessions.active_id, "v");
  EXPECT_EQ(f.sessions.role, "initiator");
  EXPECT_EQ(f.presentation.get_active_viewer_session_id(), "v");
  EXPECT_TRUE(f.window.presented());
  EXPECT_EQ(f.sessions.keyframes_counted, 1);
}

TEST(NativeViewCommands, NoOpsAndPlainAnswers) {
  CommandFixture f;
  EXPECT_EQ(*get_native_video_layout(f.context), nullptr);
  EXPECT_EQ(*is_native_remote_view_open(f.context), false);
  EXPECT_EQ(*set_native_video_overlay_active(true), nullptr);
  EXPECT_EQ(*set_remote_view_pan_active(true, "s"), nullptr);
  EXPECT_EQ(*linux_relay_frame_presented(std::string("s"), 5), nullptr);
  EXPECT_EQ(*viewer_wheel_delta_inverted(), false);
  EXPECT_EQ(*show_remote_chord_menu(1, 2, std::nullopt, 3.0), nullptr);
  EXPECT_EQ(set_remote_screen_mode(f.context, true).error(), "remote-view window is not open");
  EXPECT_EQ(*emit_remote_view_event(f.context, "remote-view-tab-open", {{"sessionId", "s"}}), nullptr);
  EXPECT_EQ(f.events.count("remote-view-tab-open"), 0U);  // no window: nothing sent
  bool applied = false;
  EXPECT_EQ(*sync_remote_video_bounds(f.context, {}, [&](const VideoBounds&) { applied = true; }), nullptr);
  EXPECT_FALSE(applied);
  EXPECT_EQ(capture_native_screenshot(f.context).error(), "No frame received yet");
  f.native.present_native_frame(4, 2, std::vector<std::uint8_t>(32, 200), std::nullopt, 0);
  auto jpeg = capture_native_thumbnail_jpeg(f.context);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(jpeg->is_array());
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ(*set_remote_view_scale(f.context, "native", 2.0, {}, {}), nullptr);
  EXPECT_EQ(f.native.get_native_view_transform().first.mode, ViewScaleMode::Native);
}

}  // namespace
}  // namespace kavlud::remote_view
