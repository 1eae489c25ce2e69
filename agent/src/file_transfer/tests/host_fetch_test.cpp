#include "file_transfer/host_fetch.hpp"
#include "file_transfer/host_files.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kavlud::file_transfer {
namespace {
using test::TempDir;
using test::write_file;
using std::chrono::milliseconds;

// A hosted session's worker with its bridge queue read by the test, which
// plays the viewer.
struct WorkerFixture : ::testing::Test {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  TempDir files;
  TempDir downloads;
  FileTransferTable table{UserFolders{[this] { return std::optional<std::string>(downloads.str()); }, {}}};
  std::pair<transport::BridgeSender, transport::BridgeReceiver> queue = transport::make_bridge_queue(256);
  transport::RelayHandle bridge = [this] {
    auto handle = transport::make_relay_handle();
    handle->sender = queue.first;
    return handle;
  }();
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  std::shared_ptr<std::atomic<bool>> allowed = std::make_shared<std::atomic<bool>>(true);
  std::optional<HostFileWorker> worker;

  void start(HostWorkerLimits limits = {}, std::shared_ptr<transport::FileLaneTable> lanes = nullptr) {
    HostFileServices services{&runtime, &table, LocalFolders{}, [flag = allowed] { return flag->load(); }};
    worker = spawn_host_file_worker(services, bridge, std::move(lanes), stop.second, limits);
  }
  bool offer(const std::string& text) { return runtime.block_on(handle_file_transfer_control(text, *worker)); }

  struct Frame {
    std::uint8_t type = 0;
    nlohmann::json body;  // control frames
    std::vector<std::uint8_t> payload;
  };
  std::optional<Frame> next(milliseconds limit = milliseconds(5'000)) {
    auto raw = queue.second.receive_blocking_for(limit);
    if (!raw) return std::nullopt;
    Frame frame;
    frame.type = (*raw)[0];
    frame.payload.assign(raw->begin() + 5, raw->end());
    if (frame.type != transport::FRAME_FILE_CHUNK) {
      frame.body = nlohmann::json::parse(std::string(frame.payload.begin(), frame.payload.end()));
    }
    return frame;
  }
  nlohmann::json next_control() {
    auto frame = next();
    EXPECT_TRUE(frame);
    return frame ? frame->body : nlohmann::json();
  }
  std::string ack(const std::string& id, std::uint64_t offset) {
    return nlohmann::json{{"type", "file-ack"}, {"id", id}, {"offset", offset}}.dump();
  }
  // Plays the viewer's side of one file: acknowledges ready, collects the
  // chunks, acknowledges them and expects "file-done".
  std::string receive_file(const nlohmann::json& meta) {
    const std::string id = meta["id"];
    const std::uint64_t size = meta["size"];
    EXPECT_TRUE(offer(ack(id, 0)));
    std::string content(size, '\0');
    std::uint64_t got = 0;
    while (got < size) {
      auto frame = next();
      if (!frame) return "timed out";
      EXPECT_EQ(frame->type, transport::FRAME_FILE_CHUNK);
      auto chunk = decode_chunk_payload(frame->payload);
      EXPECT_TRUE(chunk);
      std::copy(chunk->data.begin(), chunk->data.end(), content.begin() + static_cast<std::ptrdiff_t>(chunk->offset));
      got += chunk->data.size();
      EXPECT_TRUE(offer(ack(id, got)));
    }
    auto done = next_control();
    EXPECT_EQ(done["type"], "file-done");
    EXPECT_EQ(done["id"], id);
    return content;
  }
  ~WorkerFixture() override {
    stop.first.set(true);
    runtime.stop();
  }
};

std::string fetch(const std::string& id, const std::vector<std::string>& paths, const std::string& dest = "/dest") {
  return nlohmann::json{{"type", "fs-fetch"}, {"id", id}, {"destDir", dest}, {"paths", paths}}.dump();
}

TEST_F(WorkerFixture, AFetchedFolderIsSentFileByFileAndLeavesNoEntries) {
  write_file(files / "photos/1.jpg", std::string(100'000, '1'));
  write_file(files / "photos/trip/2.jpg", "two");
  write_file(files / "empty.txt", "");
  start();
  ASSERT_TRUE(offer(fetch("q1", {files / "photos", files / "empty.txt"})));
  EXPECT_EQ(next_control(), (nlohmann::json{{"type", "fs-fetch-accepted"}, {"requestId", "q1"}}));
  std::map<std::string, std::string> received;
  for (int n = 0; n < 3; ++n) {
    auto start_message = next_control();
    ASSERT_EQ(start_message["type"], "fs-fetch-start");
    EXPECT_EQ(start_message["requestId"], "q1");
    auto meta = next_control();
    ASSERT_EQ(meta["type"], "file-meta");
    EXPECT_EQ(meta["id"], start_message["id"]);
    EXPECT_EQ(meta["destDir"], "/dest");
    EXPECT_EQ(meta["relativePath"], start_message["name"]);
    received[start_message["name"]] = receive_file(meta);
    if (start_message["name"] == "photos/trip/2.jpg") {
      EXPECT_EQ(meta["name"], "2.jpg");
    }
  }
  EXPECT_EQ(received["photos/1.jpg"], std::string(100'000, '1'));
  EXPECT_EQ(received["photos/trip/2.jpg"], "two");
  EXPECT_EQ(received["empty.txt"], "");
  EXPECT_FALSE(next(milliseconds(50)));
  // A late acknowledgement of the last file is still consumed.
  EXPECT_TRUE(offer(ack(*worker->active->id, 0)));
  EXPECT_FALSE(table.is_registered(*worker->active->id));
}

TEST_F(WorkerFixture, RefusalsAreAnsweredWithTheirRequestId) {
  start();
  const std::pair<std::string, nlohmann::json> cases[] = {
      {R"({"type":"fs-fetch","id":"a","paths":"x","destDir":"/d"})", {{"requestId", "a"}, {"message", "Invalid copy request."}}},
      {R"({"type":"fs-fetch","id":7,"paths":["/x"],"destDir":"/d"})", {{"requestId", ""}, {"message", "Invalid copy request."}}},
      {fetch("b", {}), {{"requestId", "b"}, {"message", "Nothing to copy."}}},
      {fetch("c", {"/x"}, ""), {{"requestId", "c"}, {"message", "Nothing to copy."}}},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(offer(text)) << text;
    auto reply = next_control();
    EXPECT_EQ(reply["type"], "fs-fetch-error") << text;
    EXPECT_EQ(reply["requestId"], expected["requestId"]) << text;
    EXPECT_EQ(reply["message"], expected["message"]) << text;
  }
  allowed->store(false);
  ASSERT_TRUE(offer(fetch("d", {"/x"})));
  EXPECT_EQ(next_control()["message"], kFileAccessRefused);
  // Messages the worker does not own are left to the control loop.
  for (const char* text : {"not json", R"({"type":"file-meta","id":"x"})", R"({"type":"file-ack","id":"x","offset":1})"}) {
    EXPECT_FALSE(offer(text)) << text;
  }
}

TEST_F(WorkerFixture, TheQueueHoldsThirtyTwoRequestsBehindTheActiveOne) {
  write_file(files / "a", "a");
  start();
  ASSERT_TRUE(offer(fetch("first", {files / "a"})));
  EXPECT_EQ(next_control()["type"], "fs-fetch-accepted");
  EXPECT_EQ(next_control()["type"], "fs-fetch-start");
  EXPECT_EQ(next_control()["type"], "file-meta");  // the worker now waits for the viewer
  for (int n = 0; n < 32; ++n) {
    ASSERT_TRUE(offer(fetch("q" + std::to_string(n), {files / "a"})));
    ASSERT_EQ(next_control()["type"], "fs-fetch-accepted");
  }
  ASSERT_TRUE(offer(fetch("over", {files / "a"})));
  auto busy = next_control();
  EXPECT_EQ(busy["message"], "The copy queue is busy. Try again.");
  EXPECT_EQ(busy["requestId"], "over");
}

TEST_F(WorkerFixture, AViewerCancelSkipsTheFileQuietlyAndTheNextOneStarts) {
  write_file(files / "d/a", "a");
  write_file(files / "d/b", "b");
  start();
  ASSERT_TRUE(offer(fetch("q", {files / "d"})));
  EXPECT_EQ(next_control()["type"], "fs-fetch-accepted");
  EXPECT_EQ(next_control()["type"], "fs-fetch-start");
  auto meta = next_control();
  const std::string first = meta["id"];
  // Ids or offsets of the wrong kind are not the worker's.
  EXPECT_FALSE(offer(ack("other", 0)));
  EXPECT_FALSE(offer(R"({"type":"file-ack","id":")" + first + R"(","offset":-1})"));
  EXPECT_FALSE(offer(R"({"type":"file-ack","id":")" + first + R"(","offset":1.5})"));
  EXPECT_TRUE(offer(R"({"type":"file-cancel","id":")" + first + R"("})"));
  auto second_start = next_control();
  EXPECT_EQ(second_start["type"], "fs-fetch-start");
  EXPECT_NE(second_start["id"], first);
  EXPECT_FALSE(table.is_registered(first));
}

TEST_F(WorkerFixture, ASilentViewerFailsTheFileWithCancelAndError) {
  write_file(files / "a", "abc");
  HostWorkerLimits limits;
  limits.confirmation_timeout = milliseconds(50);
  start(limits);
  ASSERT_TRUE(offer(fetch("q", {files / "a", files / "missing"})));
  EXPECT_EQ(next_control()["type"], "fs-fetch-accepted");
  // The walk already fails on the missing path: the request fails as a whole.
  auto whole = next_control();
  EXPECT_EQ(whole["type"], "fs-fetch-error");
  EXPECT_FALSE(whole.contains("id"));

  ASSERT_TRUE(offer(fetch("r", {files / "a"})));
  EXPECT_EQ(next_control()["type"], "fs-fetch-accepted");
  EXPECT_EQ(next_control()["type"], "fs-fetch-start");
  const std::string id = next_control()["id"];
  auto cancel = next_control();
  EXPECT_EQ(cancel, (nlohmann::json{{"type", "file-cancel"}, {"id", id}, {"reason", "File transfer confirmation timed out."}}));
  auto error = next_control();
  EXPECT_EQ(error, (nlohmann::json{{"type", "fs-fetch-error"}, {"requestId", "r"}, {"id", id},
                                   {"message", "File transfer confirmation timed out."}}));
  EXPECT_FALSE(table.is_registered(id));
}

TEST_F(WorkerFixture, TheStopSignalEndsAFileWithoutAnyMessage) {
  write_file(files / "a", "abc");
  start();
  ASSERT_TRUE(offer(fetch("q", {files / "a"})));
  EXPECT_EQ(next_control()["type"], "fs-fetch-accepted");
  EXPECT_EQ(next_control()["type"], "fs-fetch-start");
  EXPECT_EQ(next_control()["type"], "file-meta");
  stop.first.set(true);
  EXPECT_FALSE(next(milliseconds(100)));
}

TEST_F(WorkerFixture, LanesRebuiltBeforeTheLastAcknowledgementResendFromTheConfirmedOffset) {
  write_file(files / "a", std::string(200'000, 'a'));
  auto lanes = std::make_shared<transport::FileLaneTable>();
  auto [first_tx, first_rx] = make_channel<transport::RelayFrameBytes>(64);
  transport::register_file_lane(*lanes, 0, std::make_shared<transport::LaneFrameSender>(first_tx));
  start({}, lanes);
  ASSERT_TRUE(offer(fetch("q", {files / "a"})));
  EXPECT_EQ(next_control()["type"], "fs-fetch-accepted");
  EXPECT_EQ(next_control()["type"], "fs-fetch-start");
  const std::string id = next_control()["id"];
  ASSERT_TRUE(offer(ack(id, 0)));
  const auto chunk_offsets = [](Receiver<transport::RelayFrameBytes>& lane, int count) {
    std::vector<std::uint64_t> offsets;
    for (int n = 0; n < count; ++n) {
      auto frame = lane.receive_blocking_for(milliseconds(5'000));
      if (!frame) break;
      const std::vector<std::uint8_t> payload(frame->begin() + 5, frame->end());
      offsets.push_back(decode_chunk_payload(payload)->offset);
    }
    return offsets;
  };
  EXPECT_EQ(chunk_offsets(first_rx, 4), (std::vector<std::uint64_t>{0, 65'536, 131'072, 196'608}));
  ASSERT_TRUE(offer(ack(id, 65'536)));
  // The lane is rebuilt while the worker waits for the rest: what was on it
  // is lost, and the file goes out again from the confirmed offset.
  auto [second_tx, second_rx] = make_channel<transport::RelayFrameBytes>(64);
  transport::register_file_lane(*lanes, 0, std::make_shared<transport::LaneFrameSender>(second_tx));
  EXPECT_EQ(chunk_offsets(second_rx, 3), (std::vector<std::uint64_t>{65'536, 131'072, 196'608}));
  ASSERT_TRUE(offer(ack(id, 200'000)));
  EXPECT_EQ(next_control(), (nlohmann::json{{"type", "file-done"}, {"id", id}}));
}

TEST_F(WorkerFixture, BrowseRequestsNeedTheFileAccessRight) {
  HostSessionFiles host(HostFileServices{&runtime, &table, LocalFolders{}, [flag = allowed] { return flag->load(); }},
                        nullptr);
  allowed->store(false);
  auto refused = host.handle_fs_request({"fs-roots", "r"}, R"({"type":"fs-roots","id":"r"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (nlohmann::json{{"type", "fs-roots-result"}, {"id", "r"}, {"error", kFileAccessRefused}}));
  allowed->store(true);
  auto answered = host.handle_fs_request({"fs-walk", "w"}, R"({"type":"fs-walk","id":"w","paths":[]})");
  EXPECT_EQ((*answered)["files"], nlohmann::json::array());
  // No worker yet: nothing is consumed.
  EXPECT_FALSE(runtime.block_on(host.handle_file_transfer_control(fetch("q", {"/x"}))));
}

}  // namespace
}  // namespace kavlud::file_transfer
