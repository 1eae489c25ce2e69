// Two agents in one test, through the local test service and its relay
// node: the viewer requests a session and authorises with the one-time
// code, the host accepts it and joins as the target, both show one SAS, the
// host starts its relay and its capture (over a painted fake screen), the
// viewer starts its relay, and the host's first sealed frame reaches the
// viewer's decoder.

#include "acceptance/host_join.hpp"
#include "acceptance/host_lan.hpp"
#include "acceptance/host_resume.hpp"
#include "acceptance/tests/host_agent_fixture.hpp"

#include "clipboard/clipboard_message.hpp"
#include "clipboard/tests/fake_clipboard.hpp"
#include "file_sessions/file_sessions.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "host_session/tests/host_sink_fakes.hpp"
#include "metrics/session_metrics.hpp"
#include "sessions/viewer_transport.hpp"
#include "transport/frame.hpp"
#include "transport/lane_connect.hpp"
#include "transport/session_bridge.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "video/tests/capture_fakes.hpp"
#include "viewer_session/tests/viewer_test_support.hpp"

#include <future>
#include <regex>
#include <mutex>
#include <thread>

namespace kavlud::acceptance {
namespace {

using sessions::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The viewer's sinks as the page and the file side use them: clipboard
// texts are recorded, file chunks and acknowledgements go to the viewer's
// own file side.
class ViewerSinks final : public viewer_session::ViewerSessionSinks {
 public:
  explicit ViewerSinks(file_sessions::SessionFiles& files) : files_(files) {}
  void handle_clipboard_message(std::span<const std::uint8_t> payload) override {
    auto message = clipboard::read_clipboard_message(payload);
    std::lock_guard lock(mutex_);
    if (message) clipboard_.push_back(message->content);
  }
  std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t>) override { return std::nullopt; }
  void set_viewer_screen_locked(bool) override {}
  void clear_viewer_frames() override {}
  void record_file_ack(std::string_view text) override { files_.record_file_ack(text); }
  void handle_file_chunk_frame(std::span<const std::uint8_t> payload) override {
    files_.handle_viewer_file_chunk(std::nullopt, payload);
  }
  void schedule_background_thumbnail(std::vector<std::uint8_t>) override {}
  std::vector<std::string> clipboard() {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }

 private:
  file_sessions::SessionFiles& files_;
  std::mutex mutex_;
  std::vector<std::string> clipboard_;
};

class TwoAgentsSession : public testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;

    // The viewer's sinks feed its own file side and record clipboard texts.
    env->viewer_transport.relay_viewer_hooks = [this](const std::string&) {
      viewer_session::RelayViewerHooks h;
      h.decoder = decoder;
      h.sinks = viewer_sinks;
      return h;
    };
    env->viewer_transport.file_chunk_handler = [this](const std::string& session, std::vector<std::uint8_t> payload) {
      viewer_files->handle_viewer_file_chunk(session, payload);
    };

    // The host's clipboard and file side.
    accept_env->host.open_clipboard = clipboard::testing::FakeClipboard::opener(host_clipboard);
    host_files = std::make_unique<file_sessions::SessionFiles>(
        file_sessions::SessionFileServices{runtime.get(), &host_table, nullptr, {}, {}});
    accept_env->host.session_files = host_files.get();
    // The host worker's start: short agreement and LAN waits, and the LAN
    // offer on the loopback address only.
    use_short_worker_start(3, 20ms);
  }

  void TearDown() override {
    stop_host();
    if (viewer_thread.joinable()) viewer_thread.join();
    if (host_files) host_files->end_all();
    viewer_files->end_all();
    joiner.reset();
    TwoAgents::TearDown();
  }

  void same_sas_on_both_sides(const std::string& id) {
    std::optional<std::string> host_sas;
    std::optional<std::string> viewer_sas;
    ASSERT_TRUE(eventually([&] {
      auto* v = viewer_entry(id);
      auto* h = host_entry(id);
      if (v == nullptr || h == nullptr) return false;
      viewer_sas = sessions::sas_of(v->key_state);
      host_sas = sessions::sas_of(h->key_state);
      return viewer_sas.has_value() && host_sas.has_value();
    }));
    EXPECT_EQ(host_sas, viewer_sas);
    EXPECT_EQ(host_sas->size(), 4U);
  }

  std::expected<void, std::string> viewer_relay_start(const std::string& id) {
    return runtime->block_on(sessions::run_relay_viewer_start(env, id));
  }

  // Plays the viewer's page for a fetch: "fs-fetch" for `path`, the
  // receiving entry and the first acknowledgement on the host's "file-meta",
  // the last one once every byte arrived; the received file's path.
  std::expected<std::string, std::string> fetch_from_host(const std::string& id, const std::string& path) {
    transport::RelayHandle slot = viewer_entry(id)->bridge_slot;
    auto send = [&](std::uint8_t type, const nlohmann::json& message) {
      const std::string text = message.dump();
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      return runtime->block_on(transport::send_relay_frame(slot, type, bytes, "too large"));
    };
    auto fetch = nlohmann::json{{"type", "fs-fetch"}, {"id", "q-1"}, {"destDir", "/ignored"}, {"paths", {path}}};
    if (auto sent = send(transport::FRAME_FILE_META, fetch); !sent) return std::unexpected(sent.error());
    std::optional<nlohmann::json> meta;
    if (!eventually([&] {
          for (const auto& [name, payload] : viewer_events->events_to(kFileSideWindow)) {
            if (name != "file-transfer-meta") continue;
            auto body = nlohmann::json::parse(payload["body"].get<std::string>());
            if (body["type"] == "file-meta") meta = body;
          }
          return meta.has_value();
        })) {
      return std::unexpected(std::string("no file-meta from the host"));
    }
    const std::string file_id = (*meta)["id"].get<std::string>();
    const std::uint64_t size = (*meta)["size"].get<std::uint64_t>();
    auto prepared = viewer_table.prepare_receive(file_id, (*meta)["name"].get<std::string>(), size, std::nullopt, std::nullopt);
    if (!prepared) return std::unexpected(prepared.error());
    auto ack = [&](std::uint64_t offset) {
      return send(transport::FRAME_FILE_ACK, {{"type", "file-ack"}, {"id", file_id}, {"offset", offset}});
    };
    if (auto sent = ack(0); !sent) return std::unexpected(sent.error());
    if (!eventually([&] {
          for (const auto& [name, payload] : viewer_file_events.events_to(kFileSideWindow)) {
            if (name == "file-transfer-native-progress" && payload["offset"] == size) return true;
          }
          return false;
        }, 10s)) {
      return std::unexpected(std::string("the file's bytes did not all arrive"));
    }
    if (auto sent = ack(size); !sent) return std::unexpected(sent.error());
    if (!eventually([&] {
          for (const auto& [name, payload] : viewer_events->events_to(kFileSideWindow)) {
            if (name == "file-transfer-done") return true;
          }
          return false;
        })) {
      return std::unexpected(std::string("no file-done from the host"));
    }
    return viewer_table.finish_receive(file_id);
  }


  // A session the viewer requested and authorised and the service accepted
  // for the host, which has not joined it; the viewer's connect runs in
  // `viewer_thread` until the host joins.
  records::RemoteSession accepted_at_the_service() {
    const std::string id = request(host_device.kavlud_id);
    viewer_thread = std::thread([this, id] { viewer_connected.set_value(connect(id, std::string(sessions::kHostCode))); });
    EXPECT_TRUE(eventually([&] {
      return service->with_state(
          [&](test_service::ServiceState& s) { return !s.sessions.at(id)["pairing_code"].is_null(); });
    }));
    auto accepted = runtime->block_on(api::accept_session(host_client, id));
    EXPECT_TRUE(accepted) << accepted.error().text();
    return accepted ? *accepted : records::RemoteSession{};
  }
  std::expected<nlohmann::ordered_json, std::string> viewer_connect_result() {
    auto future = viewer_connected.get_future();
    if (future.wait_for(15s) != std::future_status::ready) return std::unexpected(std::string("connect hangs"));
    auto result = future.get();
    viewer_thread.join();
    return result;
  }

  std::thread viewer_thread;
  std::promise<std::expected<nlohmann::ordered_json, std::string>> viewer_connected;
  std::shared_ptr<clipboard::testing::FakeClipboardState> host_clipboard =
      std::make_shared<clipboard::testing::FakeClipboardState>();
  file_transfer::test::TempDir host_shared;
  file_transfer::test::TempDir viewer_downloads;
  file_transfer::FileTransferTable host_table;
  file_transfer::FileTransferTable viewer_table{
      file_transfer::UserFolders{[this] { return std::optional<std::string>(viewer_downloads.str()); }, {}}};
  std::unique_ptr<file_sessions::SessionFiles> host_files;
  kavlud::testing::RecordingEvents viewer_file_events;
  std::unique_ptr<file_sessions::SessionFiles> viewer_files = std::make_unique<file_sessions::SessionFiles>(
      file_sessions::SessionFileServices{nullptr, &viewer_table, &viewer_file_events, {}, {}});
  std::shared_ptr<ViewerSinks> viewer_sinks = std::make_shared<ViewerSinks>(*viewer_files);
};

TEST_F(TwoAgentsSession, RequestToRunningRelaySessionWithOneSasAndTheFirstFrameShown) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  same_sas_on_both_sides(id);

  // What the page does after "target-session-ready": the host's relay.
  ASSERT_TRUE(start_relay_session(id));

  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(host_entry(id)->transport.has_value());
  EXPECT_TRUE(viewer_entry(id)->transport.has_value());

  // And back: the viewer's input reaches the host's control loop.
  const std::string move = R"({"type":"mousemove","x":0.5,"y":0.5})";
  transport::RelayHandle slot = viewer_entry(id)->bridge_slot;
  const std::vector<std::uint8_t> move_bytes(move.begin(), move.end());
  auto sent = runtime->block_on(
      transport::send_relay_frame(slot, transport::FRAME_INPUT, move_bytes, transport::kInputEventTooLarge));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(eventually([&] { return !host_input->seen().empty(); }));
}

TEST_F(TwoAgentsSession, ARunningRelaySessionCopiesAHostFileSharesTheHostClipboardAndCountsTheConnection) {
  host_clipboard->set("copied on the host");
  const std::string content(300'000, 'k');
  file_transfer::test::write_file(host_shared / "report.bin", content);
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_relay_session(id));
  ASSERT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));

  // The host's file side answers the viewer's fetch on the session's lanes.
  auto received = fetch_from_host(id, host_shared / "report.bin");
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(file_transfer::test::read_file(*received), content);

  // The host's clipboard reaches the viewer while it has control.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& text : viewer_sinks->clipboard()) {
          if (text == "copied on the host") return true;
        }
        return false;
      },
      5s));

  // The connection is counted in the session's own metrics.
  std::shared_ptr<metrics::SessionMetrics> counted = host_entry(id)->metrics.session;
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->role(), "target");
  EXPECT_GT(counted->connection_start_unix_ms.load(), 0U);
  EXPECT_GT(counted->current.video_bytes_sent.load(), 0U);
}

TEST_F(TwoAgentsSession, HostWorkerStartsItsRelayAndCaptureItselfAndConfirmsTheSession) {
  accept_env->host_worker = true;
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  // The worker's transport start ran after the join: a relay start is
  // pending on the host, waiting for the viewer.
  ASSERT_TRUE(eventually([&] {
    auto* h = host_entry(id);
    return h != nullptr && h->relay_start_pending;
  }));
  auto viewer_started = viewer_relay_start(id);
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return status_of(id) == "active"; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : service->signaling().frames()) {
      if (frame.text.find("\"relay_fallback\"") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(TwoAgentsSession, HostWorkerOffersItsLanFirstAndRunsTheSessionThereWithoutARelay) {
  accept_env->host_worker = true;
  accept_env->limits.lan_wait_passes = 150;
  accept_env->limits.lan_wait_pause = 100ms;
  env->limits.viewer.writer.keepalive_interval = 200ms;
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());

  // The viewer's page takes the port from the host's "p2p_candidates".
  std::optional<std::uint16_t> port;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& text : signals_of("p2p_candidates")) {
      std::smatch found;
      if (std::regex_search(text, found, std::regex(R"re(\\?"port\\?"\s*:\s*(\d+))re"))) {
        port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
      }
    }
    return port.has_value();
  })) << "no LAN offer";
  auto viewer_started = runtime->block_on(sessions::run_p2p_viewer_start(env, "127.0.0.1", *port, id));
  ASSERT_TRUE(viewer_started) << viewer_started.error();

  // The worker sees its LAN transport, starts the capture and confirms.
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return status_of(id) == "active"; }));
  EXPECT_TRUE(eventually([&] {
    return service->with_state(
        [&](test_service::ServiceState& st) { return st.sessions.at(id)["connection_mode"] == "p2p"; });
  }));
  EXPECT_TRUE(eventually([&] { return !signals_of("ready").empty(); }));
  EXPECT_TRUE(signals_of("relay_fallback").empty());
  EXPECT_FALSE(host_entry(id)->relay_start_pending);
}

TEST_F(TwoAgentsSession, HostWorkerGivesUpOnTheLanAfterItsOffersAndFallsBackToTheRelay) {
  accept_env->host_worker = true;
  accept_env->limits.lan_wait_passes = 9;
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return !signals_of("relay_fallback").empty(); }));
  // Offers on the passes 0, 4 and 8; then the listener is stopped.
  EXPECT_EQ(signals_of("p2p_candidates").size(), 3U);
  EXPECT_FALSE(host_entry(id)->p2p_listener.has_value());
  ASSERT_TRUE(viewer_relay_start(id));
  EXPECT_TRUE(eventually([&] { return status_of(id) == "active"; }));
}

TEST_F(TwoAgentsSession, AResumedHostWorkerJoinsTheSessionItsDesktopAcceptedAndBringsItUp) {
  file_transfer::test::TempDir folder;
  accept_env->host_worker = true;
  accept_env->accepted = std::make_shared<AcceptedSessions>(UserFiles(folder.path()), *runtime);
  const records::RemoteSession accepted = accepted_at_the_service();
  ASSERT_FALSE(HasFailure());
  // The desktop process that accepted it writes the shared file.
  runtime->block_on(AcceptedSessions(UserFiles(folder.path()), *runtime).remember(accepted));

  runtime->block_on(resume_host_session_at_start(accept_env, accepted.id, {}));
  EXPECT_TRUE(*host_state->startup_recovery_done.try_lock().value());
  auto connected = viewer_connect_result();
  ASSERT_TRUE(connected) << connected.error();
  same_sas_on_both_sides(accepted.id);
  ASSERT_TRUE(eventually([&] { return !signals_of("relay_fallback").empty(); }));
  ASSERT_TRUE(viewer_relay_start(accepted.id));
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return status_of(accepted.id) == "active"; }));
}

TEST_F(TwoAgentsSession, AResumedHostWorkerLeavesAloneWhatThisDeviceDidNotAcceptOrWhatEnded) {
  struct Case {
    std::string name;
    bool remembered;
    std::string remembered_initiator;  // empty: the session's own
    bool ended_first;
  };
  const std::vector<Case> cases = {
      {"never accepted here", false, "", false},
      {"accepted from another device", true, "another-device", false},
      {"ended at the service", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_transfer::test::TempDir folder;
    accept_env->host_worker = true;
    accept_env->accepted = std::make_shared<AcceptedSessions>(UserFiles(folder.path()), *runtime);
    const std::string id = request(host_device.kavlud_id);
    records::RemoteSession remembered;
    remembered.id = id;
    remembered.initiator_device_id = c.remembered_initiator.empty() ? viewer_device.id : c.remembered_initiator;
    if (c.remembered) runtime->block_on(AcceptedSessions(UserFiles(folder.path()), *runtime).remember(remembered));
    if (c.ended_first) {
      api::SessionStatusUpdate update;
      update.status = "ended";
      ASSERT_TRUE(runtime->block_on(api::patch_session(host_client, id, std::move(update))));
    }
    runtime->block_on(resume_host_session_at_start(accept_env, id, {}));
    EXPECT_EQ(host_entry(id), nullptr);
  }
}

TEST_F(TwoAgentsSession, AViewerReloadBringsTheRelayBackOnlyForALiveSession) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(runtime->block_on(begin_host_relay_start(accept_env, id)));
  ASSERT_TRUE(viewer_relay_start(id));
  ASSERT_TRUE(host_saw("relay-host-ready"));
  const std::uint64_t generation = host_entry(id)->relay_generation;
  const std::size_t fallbacks = signals_of("relay_fallback").size();
  capture->signals->keyframe_requested.store(false);

  runtime->block_on(restart_host_relay_after_reload(accept_env, id));
  EXPECT_GT(host_entry(id)->relay_generation, generation);
  EXPECT_TRUE(eventually([&] { return signals_of("relay_fallback").size() == fallbacks + 1; }));
  EXPECT_TRUE(host_state->sessions.app.relay.capture_refresh_requested->load());

  // Once the service reports it finished, nothing is restarted.
  api::SessionStatusUpdate update;
  update.status = "ended";
  ASSERT_TRUE(runtime->block_on(api::patch_session(host_client, id, std::move(update))));
  const std::uint64_t before = host_entry(id)->relay_generation;
  runtime->block_on(restart_host_relay_after_reload(accept_env, id));
  EXPECT_EQ(host_entry(id)->relay_generation, before);
  EXPECT_EQ(signals_of("relay_fallback").size(), fallbacks + 1);
}

TEST_F(TwoAgentsSession, LanSessionRefusesAForgedControlLaneAndRunsOnTheViewersOwn) {
  accept_env->host.advertised_addresses = std::vector<std::string>{"127.0.0.1"};
  accept_env->host.lane_limits.proof = 2s;
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  same_sas_on_both_sides(id);

  auto offer = runtime->block_on(parallel_transport::start_p2p_listener(lan_listener_context(accept_env), id));
  ASSERT_TRUE(offer) << offer.error();
  const std::uint16_t port = (*offer)["port"].get<std::uint16_t>();

  // A lane with the viewer's device id in its hello but without the session
  // keys: its first frame does not open, so the host closes it.
  const std::string lane_session = "relay-" + id;
  const bool forged_closed = runtime->block_on(
      [](std::uint16_t p, std::string session, std::string device) -> asio::awaitable<bool> {
        auto lane = co_await transport::open_control_lane("127.0.0.1", p, session, device, "initiator");
        if (!lane) co_return false;
        std::vector<std::uint8_t> junk = {0, 0, 0, 40};
        junk.resize(44, 0x5A);
        if (!co_await lane->stream->write_all(junk)) co_return false;
        std::array<std::uint8_t, 16> buffer{};
        auto read = co_await lane->stream->read_some(buffer);
        co_return !read || *read == 0;
      }(port, lane_session, viewer_device.id));
  EXPECT_TRUE(forged_closed);
  EXPECT_FALSE(host_entry(id)->transport.has_value());

  // Nothing was installed and no failure reported: the task waits on.
  EXPECT_EQ(host_events->count("p2p-host-failed"), 0U);

  // The viewer's own lanes: its first control frame is its first keep-alive.
  env->limits.viewer.writer.keepalive_interval = 200ms;
  auto viewer_started = runtime->block_on(sessions::run_p2p_viewer_start(env, "127.0.0.1", port, id));
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  ASSERT_TRUE(host_saw("p2p-host-ready")) << nlohmann::json(host_events->names()).dump();
  auto captured = runtime->block_on(
      host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id, true, true));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
  EXPECT_TRUE(host_entry(id)->transport.has_value());
}

// Control lanes with the viewer's device id in their hello that never send a
// frame: proved beside the viewer's own, they cost it nothing, where one at
// a time each held it for the whole proof.
TEST_F(TwoAgentsSession, SilentForgedControlLanesDoNotDelayTheViewersOwn) {
  accept_env->host.advertised_addresses = std::vector<std::string>{"127.0.0.1"};
  const auto proof = 3s * lane_test::time_scale();
  accept_env->host.lane_limits.proof = std::chrono::duration_cast<std::chrono::milliseconds>(proof);
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  same_sas_on_both_sides(id);

  auto offer = runtime->block_on(parallel_transport::start_p2p_listener(lan_listener_context(accept_env), id));
  ASSERT_TRUE(offer) << offer.error();
  const std::uint16_t port = (*offer)["port"].get<std::uint16_t>();

  constexpr int kForged = 3;
  std::vector<transport::OpenedLane> forged;
  for (int n = 0; n < kForged; ++n) {
    auto lane = runtime->block_on(transport::open_control_lane("127.0.0.1", port, "relay-" + id, viewer_device.id,
                                                               "initiator"));
    ASSERT_TRUE(lane) << lane.error();
    forged.push_back(std::move(*lane));
  }

  env->limits.viewer.writer.keepalive_interval = 200ms;
  const auto begun = std::chrono::steady_clock::now();
  auto viewer_started = runtime->block_on(sessions::run_p2p_viewer_start(env, "127.0.0.1", port, id));
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  ASSERT_TRUE(host_saw("p2p-host-ready")) << nlohmann::json(host_events->names()).dump();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, proof) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(host_entry(id)->transport.has_value());
}

}  // namespace
}  // namespace kavlud::acceptance
