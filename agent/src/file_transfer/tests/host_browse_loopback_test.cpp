// The viewer's browse and copy requests through the test relay to the host's
// control loop with the host's file side: answered while the session holds
// the file-access right, refused with their error while it does not.

#include "common/log_capture.hpp"
#include "common/tests/recording_events.hpp"
#include "file_transfer/file_stream.hpp"
#include "file_transfer/host_files.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "host_session/host_control.hpp"
#include "transport/frame.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"
#include "transport/tests/relay_paired_session.hpp"

#include "relay_node.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace kavlud::file_transfer {
namespace {

using lane_test::send_sealed;
using test::TempDir;
using test::write_file;

// The host's control loop and file side on the relay's host lane; the test
// plays the viewer on the other lane.
struct HostFilesLoopback {
  lane_test::RelayPairedSession relay{"s-1", "tok-1"};
  TempDir home;
  FileTransferTable table{UserFolders{}};
  std::shared_ptr<std::atomic<bool>> control = std::make_shared<std::atomic<bool>>(false);
  testing::RecordingEvents events;
  std::pair<transport::BridgeSender, transport::BridgeReceiver> bridge_queue = transport::make_bridge_queue();
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  std::optional<transport::FrameReaderState> reader;

  HostFilesLoopback() {
    write_file(home / "shared.txt", "x");
    LocalFolders folders;
    folders.home = [h = home.str()] { return std::optional<std::string>(h); };
    folders.media = home / "none";
    auto files = std::make_shared<HostSessionFiles>(
        HostFileServices{&relay.runtime, &table, folders, [flag = control] { return flag->load(); }}, &events);
    transport::RelayHandle bridge = transport::make_relay_handle();
    bridge->sender = bridge_queue.first;
    files->start_worker(bridge, nullptr, stop.second);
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
    reader.emplace(*relay.host_lane.stream, relay.host_lane.pending, relay.keys.host, nullptr);
    auto body = [](transport::FrameReaderState& r, StopReceiver rx, StopSender tx,
                   host_session::HostControlInputs in) -> boost::asio::awaitable<void> {
      co_await host_session::relay_host_control_loop(r, std::move(rx), std::move(tx), std::move(in));
    };
    spawn(relay.runtime, "test", body(*reader, stop.second, stop.first, inputs));
  }
  ~HostFilesLoopback() {
    stop.first.set(true);
    relay.runtime.stop();
  }

  void tell(const std::string& text) {
    relay.runtime.block_on(
        send_sealed(*relay.viewer_lane.stream, *relay.keys.viewer, transport::FRAME_FILE_META, text));
  }
  nlohmann::json answer(std::chrono::milliseconds limit = std::chrono::milliseconds(5'000)) {
    auto frame = bridge_queue.second.receive_blocking_for(limit);
    EXPECT_TRUE(frame);
    if (!frame) return nlohmann::json();
    EXPECT_EQ((*frame)[0], transport::FRAME_FILE_META);
    return nlohmann::json::parse(std::string(frame->begin() + 5, frame->end()));
  }
  nlohmann::json ask(const std::string& text) {
    tell(text);
    return answer();
  }
};

TEST(HostBrowseLoopback, RequestsAreAnsweredOnlyWithTheFileAccessRight) {
  HostFilesLoopback host;
  const std::string fetch =
      R"({"type":"fs-fetch","id":"q","destDir":"/d","paths":[")" + host.home / "shared.txt" + R"("]})";

  auto refused = host.ask(R"({"type":"fs-list","id":"l1"})");
  EXPECT_EQ(refused, (nlohmann::json{{"type", "fs-list-result"}, {"id", "l1"}, {"error", kFileAccessRefused}}));
  auto no_fetch = host.ask(fetch);
  EXPECT_EQ(no_fetch, (nlohmann::json{{"type", "fs-fetch-error"}, {"requestId", "q"}, {"message", kFileAccessRefused}}));

  host.control->store(true);
  auto listed = host.ask(R"({"type":"fs-list","id":"l2"})");
  EXPECT_EQ(listed["path"], host.home.str());
  EXPECT_EQ(listed["entries"][0]["name"], "shared.txt");
  EXPECT_EQ(host.ask(fetch)["type"], "fs-fetch-accepted");
  // Nothing of this reached the host's page.
  EXPECT_EQ(host.events.total(), 0U);
}

// Requests of 100,000 distinct keys (1.5 MB, under the frame bound) are
// answered as fast as they are read, with or without the right, and the
// request after them waits no longer than that.
TEST(HostBrowseLoopback, ManyKeysCostTheLoopOnlyTheirReading) {
  HostFilesLoopback host;
  std::string keys;
  for (int n = 0; n < 100'000; ++n) keys += ",\"k" + std::to_string(n) + "\":0";
  const std::string fetch = R"({"type":"fs-fetch","id":"q","destDir":"/d","paths":[])" + keys + "}";
  const std::string walk = R"({"type":"fs-walk","id":"w","paths":[])" + keys + "}";
  const auto bound = std::chrono::milliseconds(2'000) * lane_test::time_scale();
  for (const bool allowed : {false, true}) {
    host.control->store(allowed);
    const auto begun = std::chrono::steady_clock::now();
    host.tell(fetch);
    host.tell(walk);
    host.tell(R"({"type":"fs-roots","id":"r"})");
    std::map<std::string, nlohmann::json> answers;
    for (int n = 0; n < 3; ++n) {
      nlohmann::json reply = host.answer(bound);
      answers[reply.contains("requestId") ? reply.value("requestId", "") : reply.value("id", "")] = reply;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, bound) << "allowed " << allowed;
    ASSERT_EQ(answers.size(), 3U);
    if (!allowed) {
      EXPECT_EQ(answers["q"]["message"], kFileAccessRefused);
      EXPECT_EQ(answers["w"]["error"], kFileAccessRefused);
    } else {
      EXPECT_EQ(answers["q"]["message"], "Nothing to copy.");
      EXPECT_EQ(answers["w"]["files"], nlohmann::json::array());
      EXPECT_TRUE(answers["r"].contains("roots"));
    }
  }
}

// Chunks for no transfer of the host, 200 of 64 KiB, and the control texts
// the host does not consume: no chunk reaches any window, each text reaches
// the file side's window alone, and the drops are counted in the log.
TEST(HostBrowseLoopback, UnaskedChunksAreDroppedAndTextsGoToTheFileSideAlone) {
  LogCapture log;
  HostFilesLoopback host;
  const std::vector<std::uint8_t> data(64 * 1024, 0x41);
  constexpr int kChunks = 200;
  for (int n = 0; n < kChunks; ++n) {
    std::vector<std::uint8_t> chunk =
        encode_chunk_payload("nobody-" + std::to_string(n % 4), static_cast<std::uint64_t>(n) * data.size(), data);
    host.relay.runtime.block_on(send_sealed(*host.relay.viewer_lane.stream, *host.relay.keys.viewer,
                                            transport::FRAME_FILE_CHUNK, std::move(chunk)));
  }
  host.tell(R"({"type":"file-meta","id":"f","name":"a.txt","size":1})");
  // The answer after them: every frame before it has been handled.
  EXPECT_EQ(host.ask(R"({"type":"fs-roots","id":"r"})")["error"], kFileAccessRefused);
  EXPECT_EQ(host.events.total(), 1U);
  const auto to_files = host.events.events_to(kFileSideWindow);
  ASSERT_EQ(to_files.size(), 1U);
  EXPECT_EQ(to_files[0].first, "file-transfer-meta");
  EXPECT_EQ(log.lines("file-transfer"),
            std::vector<std::string>{"kavlud-file-transfer: dropped a file chunk for no transfer of this side (1 so far)"});
}

// File texts of 4 MiB that are costly to read (a million-element array
// each) do not hold up the small request behind them: it is answered while
// they are still being read.
TEST(HostBrowseLoopback, LargeControlTextsDoNotHoldUpTheFramesBehindThem) {
  HostFilesLoopback host;
  std::string heavy = R"({"type":"file-meta","id":"h","pad":[0)";
  while (heavy.size() < transport::kMaxRelayPayload - 16) heavy += ",0";
  heavy += "]}";
  constexpr int kLarge = 4;
  for (int n = 0; n < kLarge; ++n) host.tell(heavy);
  const auto begun = std::chrono::steady_clock::now();
  host.tell(R"({"type":"fs-roots","id":"r"})");
  EXPECT_EQ(host.answer()["id"], "r");
  const auto took = std::chrono::steady_clock::now() - begun;
  // All of them reach the file side's window in the end, in their order.
  ASSERT_TRUE(lane_test::eventually([&] { return host.events.events_to(kFileSideWindow).size() == kLarge; },
                                    std::chrono::milliseconds(30'000)));
  std::cout << "fs-roots answered " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after " << kLarge << " texts of 4 MiB\n";
  EXPECT_LT(took, std::chrono::milliseconds(500) * lane_test::time_scale());
}

}  // namespace
}  // namespace kavlud::file_transfer
