// The viewer's browse and copy requests through the test relay to the host's
// control loop with the host's file side: answered while the session holds
// the file-access right, refused with their error while it does not.

#include "common/tests/recording_events.hpp"
#include "file_transfer/host_files.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "host_session/host_control.hpp"
#include "transport/frame.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "transport/tests/relay_paired_session.hpp"

#include "relay_node.hpp"

#include <gtest/gtest.h>

namespace kavlud::file_transfer {
namespace {

using lane_test::send_sealed;
using test::TempDir;
using test::write_file;

TEST(HostBrowseLoopback, RequestsAreAnsweredOnlyWithTheFileAccessRight) {
  lane_test::RelayPairedSession relay("s-1", "tok-1");

  TempDir home;
  write_file(home / "shared.txt", "x");
  FileTransferTable table{UserFolders{}};
  auto control = std::make_shared<std::atomic<bool>>(false);
  LocalFolders folders;
  folders.home = [h = home.str()] { return std::optional<std::string>(h); };
  folders.media = home / "none";
  testing::RecordingEvents events;
  auto files = std::make_shared<HostSessionFiles>(
      HostFileServices{&relay.runtime, &table, folders, [control] { return control->load(); }}, &events);

  auto [bridge_tx, bridge_rx] = transport::make_bridge_queue();
  transport::RelayHandle bridge = transport::make_relay_handle();
  bridge->sender = std::move(bridge_tx);
  auto [stop_tx, stop_rx] = make_stop_signal();
  files->start_worker(bridge, nullptr, stop_rx);
  host_session::HostControlInputs inputs;
  inputs.links.runtime = &relay.runtime;
  inputs.links.events = &events;
  inputs.session_id = "s-1";
  inputs.control_allowed = control;
  inputs.links.capture = std::make_shared<video::CaptureSignals>();
  inputs.links.bridge = bridge;
  inputs.sinks = host_session::make_host_session_sinks({.files = files});
  inputs.relay_closed_once = std::make_shared<std::atomic<bool>>(true);
  inputs.relay_closed_reporting = std::make_shared<std::atomic<bool>>(false);
  transport::FrameReaderState reader(*relay.host_lane.stream, relay.host_lane.pending, relay.keys.host, nullptr);
  auto body = [](transport::FrameReaderState& r, StopReceiver rx, StopSender tx,
                 host_session::HostControlInputs in) -> boost::asio::awaitable<void> {
    co_await host_session::relay_host_control_loop(r, std::move(rx), std::move(tx), std::move(in));
  };
  spawn(relay.runtime, "test", body(reader, stop_rx, stop_tx, inputs));

  const auto ask = [&](const std::string& text) {
    relay.runtime.block_on(
        send_sealed(*relay.viewer_lane.stream, *relay.keys.viewer, transport::FRAME_FILE_META, text));
    auto frame = bridge_rx.receive_blocking_for(std::chrono::seconds(5));
    EXPECT_TRUE(frame);
    if (!frame) return nlohmann::json();
    EXPECT_EQ((*frame)[0], transport::FRAME_FILE_META);
    return nlohmann::json::parse(std::string(frame->begin() + 5, frame->end()));
  };
  const std::string fetch = R"({"type":"fs-fetch","id":"q","destDir":"/d","paths":[")" + home / "shared.txt" + R"("]})";

  auto refused = ask(R"({"type":"fs-list","id":"l1"})");
  EXPECT_EQ(refused, (nlohmann::json{{"type", "fs-list-result"}, {"id", "l1"}, {"error", kFileAccessRefused}}));
  auto no_fetch = ask(fetch);
  EXPECT_EQ(no_fetch, (nlohmann::json{{"type", "fs-fetch-error"}, {"requestId", "q"}, {"message", kFileAccessRefused}}));

  control->store(true);
  auto listed = ask(R"({"type":"fs-list","id":"l2"})");
  EXPECT_EQ(listed["path"], home.str());
  EXPECT_EQ(listed["entries"][0]["name"], "shared.txt");
  EXPECT_EQ(ask(fetch)["type"], "fs-fetch-accepted");
  // Nothing of this reached the host's page.
  EXPECT_TRUE(events.named("file-transfer-meta").empty());
  stop_tx.set(true);
  relay.runtime.stop();
}

}  // namespace
}  // namespace kavlud::file_transfer
