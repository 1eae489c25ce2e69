#include "file_transfer/file_commands.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gtest/gtest.h>

namespace kavlud::file_transfer {
namespace {
using test::TempDir;
using test::write_file;

struct FakeRoutes final : FileSessionRoutes {
  std::optional<std::string> role;
  transport::RelayHandle handle;
  std::shared_ptr<transport::FileLaneTable> lanes;
  std::string host_error;
  boost::asio::awaitable<std::optional<std::string>> active_session_id() override { co_return "s"; }
  boost::asio::awaitable<std::optional<std::string>> active_session_role() override { co_return role; }
  boost::asio::awaitable<std::optional<std::string>> session_role(const std::string&) override { co_return role; }
  boost::asio::awaitable<transport::RelayHandle> viewer_relay_handle(const std::optional<std::string>&) override {
    co_return handle;
  }
  boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> host_session_lanes(
      const std::optional<std::string>&) override {
    if (!host_error.empty()) co_return std::unexpected(host_error);
    co_return handle;
  }
  boost::asio::awaitable<std::shared_ptr<transport::FileLaneTable>> file_lanes(const std::optional<std::string>&,
                                                                               std::string_view) override {
    co_return lanes;
  }
};

struct CommandsFixture : ::testing::Test {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  TempDir downloads;
  FileTransferTable table{UserFolders{[this] { return std::optional<std::string>(downloads.str()); }, {}}};
  std::pair<transport::BridgeSender, transport::BridgeReceiver> queue = transport::make_bridge_queue();
  FakeRoutes routes;
  CommandsFixture() {
    routes.handle = transport::make_relay_handle();
    routes.handle->sender = queue.first;
    routes.role = "initiator";
  }
  std::expected<void, std::string> send(const std::string& type, const std::string& data) {
    return runtime.block_on(relay_send_file(routes, table, type, data, std::nullopt));
  }
};

TEST_F(CommandsFixture, SendFileMapsWordsToFrameTypesAndDecodesTheData) {
  ASSERT_TRUE(send("cancel", " " + core::base64_encode(std::vector<std::uint8_t>{0, 1}) + "\n"));
  EXPECT_EQ(*queue.second.try_receive(), transport::encode_relay_frame(transport::FRAME_FILE_CANCEL, std::vector<std::uint8_t>{0, 1}));
  ASSERT_TRUE(send("ack", ""));
  EXPECT_EQ(*queue.second.try_receive(), transport::encode_relay_frame(transport::FRAME_FILE_ACK, std::vector<std::uint8_t>{}));
  EXPECT_EQ(send("Meta", "").error(), "Unknown file transfer packet type.");
  EXPECT_TRUE(send("meta", "@@").error().starts_with("Invalid IPC data (base64): "));
  routes.role.reset();
  EXPECT_EQ(send("meta", "").error(), "No active session");
  routes.role = "target";
  routes.host_error = "Session encryption keys are not ready";
  EXPECT_EQ(send("done", "").error(), "Session encryption keys are not ready");
}

TEST_F(CommandsFixture, ChunksTakeTheFileLanesAndFetchesMarkTheirDestination) {
  routes.lanes = std::make_shared<transport::FileLaneTable>();
  auto [lane_tx, lane_rx] = make_channel<transport::RelayFrameBytes>(4);
  transport::register_file_lane(*routes.lanes, 2, std::make_shared<transport::LaneFrameSender>(lane_tx));
  ASSERT_TRUE(send("chunk", core::base64_encode(std::vector<std::uint8_t>(12, 9))));
  EXPECT_TRUE(lane_rx.try_receive());
  EXPECT_FALSE(queue.second.try_receive());

  TempDir chosen;
  const std::string fetch = R"({"type":"fs-fetch","id":"q","destDir":")" + chosen.str() + R"(","paths":["/x"]})";
  ASSERT_TRUE(send("meta", core::base64_encode(std::vector<std::uint8_t>(fetch.begin(), fetch.end()))));
  auto prepared = table.prepare_receive("t", "a.txt", 0, chosen.str(), std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->path, chosen / "a.txt");
}

TEST_F(CommandsFixture, StreamFileAnswersQueuedBytesAndCancellation) {
  write_file(downloads / "empty", "");
  write_file(downloads / "one", std::string(65'536, 'x'));
  auto stream = [&](const std::string& id) {
    return runtime.block_on(relay_stream_file(runtime, routes, table, id, std::nullopt));
  };
  auto empty = table.prepare_send(downloads / "empty", std::nullopt);
  EXPECT_EQ(to_json(*stream(empty->id)).dump(), R"({"bytesQueued":0,"cancelled":false})");
  EXPECT_FALSE(queue.second.try_receive());
  auto one = table.prepare_send(downloads / "one", std::nullopt);
  table.acks().record(one->id, 65'536);  // the peer confirms the whole file
  EXPECT_EQ(to_json(*stream(one->id)).dump(), R"({"bytesQueued":65536,"cancelled":false})");
  auto frame = queue.second.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], transport::FRAME_FILE_CHUNK);
  EXPECT_FALSE(queue.second.try_receive());
  EXPECT_EQ(to_json(*stream("gone")).dump(), R"({"bytesQueued":0,"cancelled":true})");
  routes.role = "viewer";
  EXPECT_EQ(stream("x").error(), "No active session");
  EXPECT_EQ(runtime.block_on(stream_file_chunks(runtime, table, std::string(65'536, 'i'), nullptr, routes.handle))
                .error(),
            kTransferIdTooLong);
}

}  // namespace
}  // namespace kavlud::file_transfer
