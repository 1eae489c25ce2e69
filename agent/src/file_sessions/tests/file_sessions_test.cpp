#include "file_sessions/file_sessions.hpp"

#include "file_transfer/file_commands.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "session_registry/session_lookups.hpp"
#include "session_registry/tests/registry_fixtures.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kavlud::file_sessions {
namespace {
namespace asio = boost::asio;
namespace ft = file_transfer;
using ft::test::TempDir;
using ft::test::write_file;
using sessions::testing::cipher;
using sessions::testing::give_keys;
using sessions::testing::record;

// A registry with entries the test adds, the routes over it, and the bridge
// queues behind the entries' bridge slots.
struct RegistryFixture : ::testing::Test {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  sessions::SessionRegistry registry;
  RegistryFileRoutes routes{registry};
  TempDir downloads;
  ft::FileTransferTable table{ft::UserFolders{[this] { return std::optional<std::string>(downloads.str()); }, {}}};
  std::map<std::string, transport::BridgeReceiver> queues;

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  // The entry's bridge slot gets a queue the test reads.
  void wire(const transport::RelayHandle& slot, const std::string& id) {
    auto [tx, rx] = transport::make_bridge_queue();
    slot->sender = std::move(tx);
    queues.insert_or_assign(id, std::move(rx));
  }
  void add_host(const std::string& id, bool can_control = true) {
    run([&]() -> asio::awaitable<void> {
      auto hosts = co_await registry.host.lock();
      sessions::build_target_session_state(*hosts, sessions::prepare_target_session_runtime(record(id, can_control)));
      wire(hosts->at(id).bridge_slot, id);
    }());
  }
  void add_viewer(const std::string& id) {
    run([&]() -> asio::awaitable<void> {
      auto viewers = co_await registry.viewer.lock();
      viewers->sessions.emplace(id, sessions::prepare_viewer_session_runtime(record(id)));
      wire(viewers->sessions.at(id).bridge_slot, id);
    }());
  }
  void set_active(std::optional<std::string> id, std::optional<std::string> role) {
    run([&]() -> asio::awaitable<void> {
      *(co_await registry.active_session_id.lock()) = id;
      *(co_await registry.active_role.lock()) = role;
    }());
  }
  sessions::HostSessionEntry& host(const std::string& id) {
    auto hosts = registry.host.try_lock();
    return (*hosts)->at(id);
  }
  std::expected<void, std::string> send(const std::string& word, const std::string& text,
                                        std::optional<std::string> session = std::nullopt) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return run(ft::relay_send_file(routes, table, word, core::base64_encode(bytes), std::move(session)));
  }
  // The next frame queued for session `id`, as (type, text).
  std::optional<std::pair<std::uint8_t, std::string>> next_frame(const std::string& id) {
    auto frame = queues.at(id).receive_blocking_for(std::chrono::seconds(5));
    if (!frame) return std::nullopt;
    return std::pair{(*frame)[0], std::string(frame->begin() + 5, frame->end())};
  }
};

TEST_F(RegistryFixture, RolesAndActiveSessionComeFromTheRegistry) {
  add_host("h");
  add_viewer("v");
  EXPECT_EQ(run(routes.session_role("h")), "target");
  EXPECT_EQ(run(routes.session_role("v")), "initiator");
  EXPECT_EQ(run(routes.session_role("x")), std::nullopt);
  EXPECT_EQ(run(routes.active_session_id()), std::nullopt);
  EXPECT_EQ(send("meta", "{}").error(), ft::kNoActiveSession);

  set_active("v", "initiator");
  EXPECT_EQ(run(routes.active_session_id()), "v");
  EXPECT_EQ(run(routes.active_session_role()), "initiator");
  // Each role's lanes are its own entry's.
  transport::FileLaneTable* viewer_lanes = registry.viewer.try_lock().value()->sessions.at("v").file_lanes.get();
  transport::FileLaneTable* host_lanes = host("h").file_lanes.get();
  EXPECT_EQ(run(routes.file_lanes(std::nullopt, "initiator")).get(), viewer_lanes);
  EXPECT_EQ(run(routes.file_lanes("h", "target")).get(), host_lanes);
  EXPECT_EQ(run(routes.file_lanes("x", "target")), nullptr);
}

TEST_F(RegistryFixture, FramesGoOutOnTheSessionsOwnBridgeSlot) {
  add_host("h");
  add_host("other");
  add_viewer("v");
  struct Case {
    std::optional<std::string> active;
    std::string role;
    std::optional<std::string> named;
    std::string expected_queue;  // empty: an error
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"v", "initiator", std::nullopt, "v", ""},
      {"v", "initiator", "v", "v", ""},
      // A host session without agreed keys never borrows another's.
      {"h", "target", "h", "", std::string(sessions::kKeysNotReady)},
  };
  give_keys(host("other").key_state, cipher(4));
  for (const Case& c : cases) {
    set_active(c.active, c.role);
    auto sent = send("done", R"({"type":"file-done","id":"t"})", c.named);
    if (c.expected_queue.empty()) {
      ASSERT_FALSE(sent) << c.role;
      EXPECT_EQ(sent.error(), c.expected_error);
      continue;
    }
    ASSERT_TRUE(sent) << sent.error();
    auto frame = next_frame(c.expected_queue);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, transport::FRAME_FILE_DONE);
  }
  give_keys(host("h").key_state, cipher(1));
  set_active("h", "target");
  ASSERT_TRUE(send("cancel", R"({"type":"file-cancel","id":"t"})", "h"));
  auto frame = next_frame("h");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, transport::FRAME_FILE_CANCEL);
  EXPECT_FALSE(queues.at("other").try_receive());
}

TEST_F(RegistryFixture, AHostSessionsFileSideFollowsItsControlCellAndEndsWithIt) {
  add_host("h", false);
  TempDir shared;
  write_file(shared / "a.txt", "abc");
  SessionFiles files(SessionFileServices{&runtime, &table, nullptr, {}, {}});
  auto attached = run(files.attach_host_session(registry, "h"));
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(run(files.attach_host_session(registry, "missing")).error(), sessions::kSessionNotFound);
  const std::string fetch =
      nlohmann::json{{"type", "fs-fetch"}, {"id", "q"}, {"destDir", "/d"}, {"paths", {shared / "a.txt"}}}.dump();

  // Without the control right the request is refused on the session's bridge.
  EXPECT_TRUE(run((*attached)->handle_file_transfer_control(fetch)));
  auto refused = next_frame("h");
  ASSERT_TRUE(refused);
  EXPECT_EQ(nlohmann::json::parse(refused->second)["message"], ft::kFileAccessRefused);

  // The right is read per request, from the entry's own cell.
  host("h").can_control->store(true);
  EXPECT_TRUE(run((*attached)->handle_file_transfer_control(fetch)));
  EXPECT_EQ(nlohmann::json::parse(next_frame("h")->second)["type"], "fs-fetch-accepted");
  EXPECT_EQ(nlohmann::json::parse(next_frame("h")->second)["type"], "fs-fetch-start");

  // A restart of the session's threads keeps its file side.
  auto again = run(files.attach_host_session(registry, "h"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), attached->get());

  // A reception in progress loses its temporary file when the session ends.
  ASSERT_TRUE(table.prepare_receive("r", "in.bin", 10, std::nullopt, std::nullopt));
  auto part = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
      if (entry.path().extension() == ".part") return true;
    return false;
  };
  EXPECT_TRUE(part());
  run(files.end_session("h"));
  EXPECT_FALSE(files.host_session_attached("h"));
  EXPECT_FALSE(table.is_registered("r"));
  EXPECT_FALSE(part());
}

TEST_F(RegistryFixture, ViewerSinksFeedTheTable) {
  SessionFiles files(SessionFileServices{&runtime, &table, nullptr, {}, {}});
  files.record_file_ack(R"({"type":"file-ack","id":"t","offset":20})");
  files.record_file_ack(R"({"type":"file-ack","id":"t","offset":5})");
  EXPECT_EQ(table.acks().get("t"), 20u);
  ASSERT_TRUE(table.prepare_receive("c", "c.txt", 3, std::nullopt, std::nullopt));
  const std::vector<std::uint8_t> data = {'x', 'y', 'z'};
  files.handle_viewer_file_chunk("v", ft::encode_chunk_payload("c", 0, data));
  auto finished = table.finish_receive("c");
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(ft::test::read_file(*finished), "xyz");
}

TEST_F(RegistryFixture, HostFileChunksReachOnlyTheirOwnAttachedSession) {
  add_host("h", true);
  SessionFiles files(SessionFileServices{&runtime, &table, nullptr, {}, {}});
  ASSERT_TRUE(table.prepare_receive("c", "c.txt", 3, std::nullopt, std::nullopt));
  const std::vector<std::uint8_t> data = {'x', 'y', 'z'};

  // Before the session is attached, and for another session, nothing lands.
  files.handle_host_file_chunk("h", "h", ft::encode_chunk_payload("c", 0, data));
  auto attached = run(files.attach_host_session(registry, "h"));
  ASSERT_TRUE(attached) << attached.error();
  files.handle_host_file_chunk("other", "other", ft::encode_chunk_payload("c", 0, data));
  EXPECT_FALSE(table.finish_receive("c")) << "no chunk may reach the transfer through another session";

  ASSERT_TRUE(table.prepare_receive("d", "d.txt", 3, std::nullopt, std::nullopt));
  files.handle_host_file_chunk("h", "relay-name", ft::encode_chunk_payload("d", 0, data));
  auto finished = table.finish_receive("d");
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(ft::test::read_file(*finished), "xyz");
}

}  // namespace
}  // namespace kavlud::file_sessions
