// A file streamed by the viewer's relay_stream_file through the routes over
// its session registry, on the eight file lanes of the registry entries,
// through the test relay to the host's file side. The host's progress goes
// back to the viewer's acknowledgement table as its page would send it.

#include "file_sessions/file_sessions.hpp"

#include "common/tests/test_time.hpp"
#include "file_transfer/file_commands.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "session_registry/tests/registry_fixtures.hpp"
#include "transport/frame.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/tests/lane_test_support.hpp"

#include "relay_node.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

namespace kavlud::file_sessions {
namespace {
namespace asio = boost::asio;
namespace ft = file_transfer;
using ft::test::TempDir;
using lane_test::eventually;

// The host page as far as acknowledgements go: every progress event is
// recorded in the viewer's table as the "file-ack" it would send.
class AckingEvents final : public AppEvents {
 public:
  explicit AckingEvents(ft::FileTransferTable& peer) : peer_(peer) {}
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (event == "file-transfer-native-progress") {
      peer_.acks().record(payload["id"].get<std::string>(), payload["offset"].get<std::uint64_t>());
    }
    return {};
  }
  // A transfer's events go to the file side's window alone.
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::json& payload) override {
    if (window != kFileSideWindow) return {};
    return emit_all(event, payload);
  }

 private:
  ft::FileTransferTable& peer_;
};

struct Agent {
  sessions::SessionRegistry registry;
  TempDir downloads;
  ft::FileTransferTable table{ft::UserFolders{[this] { return std::optional<std::string>(downloads.str()); }, {}}};
  std::shared_ptr<transport::JoinTokenSlot> token = std::make_shared<transport::JoinTokenSlot>();
  std::pair<transport::BridgeSender, transport::BridgeReceiver> queue = transport::make_bridge_queue();
};

struct TwoAgents : ::testing::Test {
  test_service::TestRelayNode node;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  Agent host;
  Agent viewer;
  AckingEvents host_events{viewer.table};
  SessionFiles host_files{SessionFileServices{&runtime, &host.table, &host_events, {}, {}}};
  std::thread drain;

  ~TwoAgents() override {
    stop.first.set(true);
    viewer.queue.first = {};
    if (auto viewers = viewer.registry.viewer.try_lock()) {
      for (auto& [id, entry] : (*viewers)->sessions) entry.bridge_slot->sender.reset();
    }
    runtime.stop();
    if (drain.joinable()) drain.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  std::shared_ptr<transport::FileLaneTable> lanes_of(Agent& agent, bool as_host) {
    if (as_host) return (*agent.registry.host.try_lock())->at("s-1").file_lanes;
    return (*agent.registry.viewer.try_lock())->sessions.at("s-1").file_lanes;
  }

  void start() {
    run([&]() -> asio::awaitable<void> {
      auto hosts = co_await host.registry.host.lock();
      sessions::build_target_session_state(*hosts,
                                           sessions::prepare_target_session_runtime(sessions::testing::record("s-1")));
    }());
    run([&]() -> asio::awaitable<void> {
      auto viewers = co_await viewer.registry.viewer.lock();
      auto entry = sessions::prepare_viewer_session_runtime(sessions::testing::record("s-1"));
      entry.bridge_slot->sender = viewer.queue.first;
      viewers->sessions.emplace("s-1", std::move(entry));
      *(co_await viewer.registry.active_session_id.lock()) = "s-1";
      *(co_await viewer.registry.active_role.lock()) = "initiator";
    }());
    auto files = run(host_files.attach_host_session(host.registry, "s-1"));
    ASSERT_TRUE(files) << files.error();

    const transport::RelayTarget relay{"127.0.0.1", node.port(), false};
    node.require_token("s-1", "tok");
    host.token->token = "tok";
    viewer.token->token = "tok";
    transport::LaneLimits limits = lane_test::quick_limits();
    limits.tick = std::chrono::milliseconds(200);
    limits.silence = std::chrono::seconds(5);
    const transport::SessionLaneInputs host_inputs{"s-1", "host-dev", keys.host, nullptr, stop.second, limits};
    const transport::SessionLaneInputs viewer_inputs{"s-1", "viewer-dev", keys.viewer, nullptr, stop.second, limits};
    std::shared_ptr<host_session::HostFileTransfer> handler = *files;
    transport::start_relay_file_lanes(runtime.executor(), relay, host_inputs, "target", host.token, lanes_of(host, true),
                                      [handler](const std::string& session, std::vector<std::uint8_t> payload) {
                                        handler->handle_file_chunk_frame(session, std::move(payload));
                                      });
    transport::start_relay_file_lanes(runtime.executor(), relay, viewer_inputs, "initiator", viewer.token,
                                      lanes_of(viewer, false), {});
    // The viewer's main channel: chunks no lane took reach the host too.
    drain = std::thread([this, handler] {
      while (auto frame = viewer.queue.second.receive_blocking()) {
        if ((*frame)[0] != transport::FRAME_FILE_CHUNK) continue;
        handler->handle_file_chunk_frame("s-1", std::vector<std::uint8_t>(frame->begin() + 5, frame->end()));
      }
    });
    ASSERT_TRUE(eventually([&] { return all_open(*lanes_of(host, true)) && all_open(*lanes_of(viewer, false)); }));
  }

  static bool all_open(transport::FileLaneTable& table) {
    std::lock_guard lock(table.mutex);
    for (const auto& lane : table.lanes)
      if (!lane) return false;
    return true;
  }
};

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(TwoAgents, LanesRebuiltAfterTheLastChunkWasQueuedAreResentFromTheConfirmedOffset) {
  start();
  TempDir source;
  const std::string content = random_bytes(320 * 1024, 11);
  std::ofstream(source / "tail.bin", std::ios::binary) << content;
  auto prepared = viewer.table.prepare_send(source / "tail.bin", std::nullopt);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(host.table.prepare_receive(prepared->id, "tail.bin", content.size(), std::nullopt, std::nullopt));

  // Every chunk goes into relay pairs that hold them and are then dropped
  // with what they hold.
  node.freeze_pairs(true);
  const std::shared_ptr<transport::FileLaneTable> lanes = lanes_of(viewer, false);
  const std::uint64_t generation = lanes->generation.load();
  // Each chunk takes the next lane in turn: the count of turns taken tells
  // when the last chunk has gone into a lane.
  const std::uint64_t chunks = (content.size() + ft::kMaxChunkBytes - 1) / ft::kMaxChunkBytes;
  const std::uint64_t first_turn = lanes->next_lane.load();
  std::expected<ft::StreamOutcome, std::string> streamed = std::unexpected(std::string("not run"));
  RegistryFileRoutes routes(viewer.registry);
  std::thread sender([&] {
    streamed = runtime.block_on(ft::relay_stream_file(runtime, routes, viewer.table, prepared->id, "s-1"));
  });
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return lanes->next_lane.load() - first_turn >= chunks; }))
      << "the last chunk never went into a lane";
  node.drop_pairs();
  node.freeze_pairs(false);
  sender.join();
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_FALSE(streamed->cancelled);
  EXPECT_GT(lanes_of(viewer, false)->generation.load(), generation);
  EXPECT_GE(viewer.table.acks().get(prepared->id), content.size());
  auto finished = host.table.finish_receive(prepared->id);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(ft::test::read_file(*finished), content);
}

}  // namespace
}  // namespace kavlud::file_sessions
