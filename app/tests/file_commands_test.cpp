#include "app/dispatch.hpp"
#include "app/file_commands.hpp"
#include "common/runtime.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <stdlib.h>

namespace kavlud::app {
namespace {
namespace fs = std::filesystem;

// The table and folder commands through the dispatcher: they run as tasks,
// their file work on the blocking pool, and answer JSON or the table's text.
class FileCommands : public ::testing::Test {
 protected:
  FileCommands() {
    std::string pattern = (fs::temp_directory_path() / "kavlud-ftcmd-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    FileCommandServices services;
    services.runtime = &runtime;
    services.table = &table;
    services.folders.home = [d = dir.string()] { return std::optional<std::string>(d); };
    services.folders.media = (dir / "none").string();
    install_file_command_services(std::move(services));
    context.executor = runtime.executor();
  }
  ~FileCommands() override {
    install_file_command_services(FileCommandServices{});
    runtime.stop();
    fs::remove_all(dir);
  }

  CommandResult call(std::string_view name, std::string_view args) {
    auto parsed = json::parse(args, 1 << 20);
    EXPECT_TRUE(parsed);
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(dispatch_command(context, name, *parsed, false,
                                 [&answer](CommandResult result) { answer.set_value(std::move(result)); }));
    return future.get();
  }

  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  fs::path dir;
  file_transfer::FileTransferTable table{
      file_transfer::UserFolders{[this] { return std::optional<std::string>(dir.string()); }, {}}};
  DispatchContext context;
};

TEST_F(FileCommands, TheTableRoundTripsAFileThroughItsCommands) {
  std::ofstream(dir / "a.bin") << "hello";
  auto sent = call("file_transfer_prepare_send", R"({"path":")" + (dir / "a.bin").string() + R"(","id":"s1"})");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["name"], "a.bin");
  auto chunk = call("file_transfer_read_chunk", R"({"id":"s1"})");
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ((*chunk)["data"], core::base64_encode(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ((*chunk)["done"], true);

  auto received = call("file_transfer_prepare_receive", R"({"id":"r1","name":"b.bin","size":5,"destDir":"/elsewhere"})");
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ((*received)["path"], (dir / "b.bin").string()) << "a destination the user did not choose is not used";
  auto written = call("file_transfer_write_chunk", R"({"id":"r1","offset":0,"data":")" + (*chunk)["data"].get<std::string>() + R"("})");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 5);
  auto finished = call("file_transfer_finish_receive", R"({"id":"r1"})");
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, (dir / "b.bin").string());
  EXPECT_EQ(call("file_transfer_finish_receive", R"({"id":"r1"})").error(), "Transfer not found.");
  EXPECT_EQ(*call("file_transfer_cancel", R"({"id":"s1"})"), nullptr);
  EXPECT_EQ(call("file_transfer_read_chunk", R"({"id":"s1"})").error(), "Transfer not found.");
}

TEST_F(FileCommands, FolderCommandsAnswerTheBrowserRecords) {
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub/x.txt") << "x";
  auto roots = call("file_transfer_local_roots", "{}");
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ((*roots)[0]["id"], "home");
  auto listing = call("file_transfer_list_dir", R"({"path":null})");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["path"], dir.string());
  EXPECT_EQ(call("file_transfer_list_dir", R"({"path":"rel"})").error(), "Path must be absolute.");
  auto walked = call("file_transfer_walk_paths", R"({"paths":[")" + (dir / "sub").string() + R"("]})");
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ((*walked)[0]["relativePath"], "sub/x.txt");
}

TEST_F(FileCommands, WireCommandsNeedASession) {
  EXPECT_EQ(call("relay_send_file", R"({"msgType":"meta","data":""})").error(), "No active session");
  EXPECT_EQ(call("relay_send_file", R"({"msgType":"Meta","data":""})").error(), "Unknown file transfer packet type.");
  EXPECT_EQ(call("relay_stream_file", R"({"id":"x"})").error(), "No active session");
  EXPECT_EQ(call("emit_file_transfer_event", R"({"event":"bad name","payload":1})").error(),
            "only alphanumeric, '-', '/', ':', '_' permitted for event names: bad name");
}

}  // namespace
}  // namespace kavlud::app
