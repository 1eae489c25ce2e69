// Files copied both ways over a session's eight file lanes through the test
// relay: the sender streams from its transfer table, the receiver's lanes
// write the chunks into its table, and the receiver's acknowledgements go
// back to the sender's table as the control lane would carry them.

#include "file_transfer/file_stream.hpp"

#include "common/tests/test_time.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "transport/frame.hpp"
#include "transport/lane_tasks.hpp"
#include "transport/tests/lane_test_support.hpp"

#include "relay_node.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace kavlud::file_transfer {
namespace {
using lane_test::eventually;
using test::TempDir;
namespace fs = std::filesystem;

// The large file's size. 200 MiB takes a few seconds on two cores.
constexpr std::uint64_t kLargeFileBytes = 200ull * 1024 * 1024;
constexpr int kSmallFiles = 2'000;

bool soon(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));

// One side's page as far as the native path needs it: progress is
// acknowledged to the peer's table at once.
class AckingEvents final : public AppEvents {
 public:
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (event == "file-transfer-native-progress") {
      if (acking.load()) peer->acks().record(payload["id"].get<std::string>(), payload["offset"].get<std::uint64_t>());
    } else {
      std::lock_guard lock(mutex);
      other.emplace_back(event);
    }
    return {};
  }
  // A transfer's events go to the file side's window alone.
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::json& payload) override {
    if (window != kFileSideWindow) return {};
    return emit_all(event, payload);
  }
  std::atomic<bool> acking{true};
  std::mutex mutex;
  std::vector<std::string> other;
  FileTransferTable* peer = nullptr;  // set before the lanes start
};

struct Side {
  TempDir downloads;
  FileTransferTable table{UserFolders{[this] { return std::optional<std::string>(downloads.str()); }, {}}};
  std::shared_ptr<transport::FileLaneTable> lanes = std::make_shared<transport::FileLaneTable>();
  AckingEvents events;
  std::shared_ptr<transport::JoinTokenSlot> token = std::make_shared<transport::JoinTokenSlot>();
  // The main channel: chunks the lanes did not take reach the peer too.
  std::pair<transport::BridgeSender, transport::BridgeReceiver> bridge_queue = transport::make_bridge_queue();
  transport::RelayHandle bridge = [this] {
    auto handle = transport::make_relay_handle();
    handle->sender = bridge_queue.first;
    return handle;
  }();
};

struct LoopbackSession : ::testing::Test {
  test_service::TestRelayNode node;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  lane_test::SessionKeys keys;
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  std::unique_ptr<Side> host = std::make_unique<Side>();
  std::unique_ptr<Side> viewer = std::make_unique<Side>();
  std::vector<std::thread> drains;

  LoopbackSession() {
    // Each side acknowledges into the other's table.
    host->events.peer = &viewer->table;
    viewer->events.peer = &host->table;
  }

  ~LoopbackSession() override {
    stop.first.set(true);
    host->bridge_queue.first = {};
    viewer->bridge_queue.first = {};
    host->bridge->sender.reset();
    viewer->bridge->sender.reset();
    runtime.stop();
    for (auto& t : drains) t.join();
  }

  void start() {
    const transport::RelayTarget relay{"127.0.0.1", node.port(), false};
    node.require_token("s-1", "tok");
    host->token->token = "tok";
    viewer->token->token = "tok";
    // Quick reconnects, but a silence limit a loaded machine does not hit:
    // a lane rebuilt after a file's last chunk was queued would lose its tail.
    transport::LaneLimits limits = lane_test::quick_limits();
    limits.tick = std::chrono::milliseconds(200);
    limits.silence = std::chrono::seconds(5);
    const transport::SessionLaneInputs host_inputs{"s-1", "host-dev", keys.host, nullptr, stop.second, limits};
    const transport::SessionLaneInputs viewer_inputs{"s-1", "viewer-dev", keys.viewer, nullptr, stop.second, limits};
    auto chunk_handler = [](Side& side) {
      return [&side](const std::string& session, std::vector<std::uint8_t> payload) {
        handle_file_chunk_frame(side.table, &side.events, session, payload);
      };
    };
    transport::start_relay_file_lanes(runtime.executor(), relay, host_inputs, "target", host->token, host->lanes,
                                      chunk_handler(*host));
    transport::start_relay_file_lanes(runtime.executor(), relay, viewer_inputs, "initiator", viewer->token,
                                      viewer->lanes, chunk_handler(*viewer));
    // Each side's main channel delivers to the peer's chunk handler.
    for (auto [from, to] : {std::pair{host.get(), viewer.get()}, std::pair{viewer.get(), host.get()}}) {
      drains.emplace_back([from, to] {
        while (auto frame = from->bridge_queue.second.receive_blocking()) {
          if ((*frame)[0] != transport::FRAME_FILE_CHUNK) continue;
          std::vector<std::uint8_t> payload(frame->begin() + 5, frame->end());
          handle_file_chunk_frame(to->table, &to->events, "s-1", payload);
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return all_open(*host->lanes) && all_open(*viewer->lanes); }));
  }

  static bool all_open(transport::FileLaneTable& table) {
    std::lock_guard lock(table.mutex);
    for (const auto& lane : table.lanes)
      if (!lane) return false;
    return true;
  }

  // Sends one file from `from` to `to` as the two pages would, and answers
  // the received path.
  std::string copy(Side& from, Side& to, const std::string& path, const std::string& relative = {}) {
    auto prepared = from.table.prepare_send(path, std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared) return {};
    auto receiving = to.table.prepare_receive(prepared->id, prepared->name, prepared->size, std::nullopt,
                                              relative.empty() ? std::nullopt : std::optional<std::string>(relative));
    EXPECT_TRUE(receiving) << receiving.error();
    auto streamed = runtime.block_on(stream_file_chunks(runtime, from.table, prepared->id, from.lanes, from.bridge));
    EXPECT_TRUE(streamed) << streamed.error();
    EXPECT_FALSE(streamed->cancelled);
    EXPECT_EQ(streamed->bytes_queued, prepared->size);
    EXPECT_TRUE(soon([&] { return from.table.acks().get(prepared->id) >= prepared->size; }));
    auto finished = to.table.finish_receive(prepared->id);
    EXPECT_TRUE(finished) << finished.error();
    from.table.cancel(prepared->id);
    return finished.value_or(std::string());
  }
};

// Polls more finely than the lane tests' helper: thousands of copies wait here.
bool soon(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void write_random_file(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 16);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::uint64_t checksum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t length = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, buffer.data() + i, std::min<std::size_t>(8, n - i));
      hash = (hash ^ word) * 1099511628211ull;
    }
    length += n;
  }
  return hash ^ length;
}

TEST_F(LoopbackSession, ALargeFileCrossesBothWaysIntact) {
  start();
  TempDir source;
  write_random_file(source / "big.bin", kLargeFileBytes, 1);
  const std::uint64_t expected = checksum(source / "big.bin");
  const std::string at_host = copy(*viewer, *host, source / "big.bin");
  EXPECT_EQ(checksum(at_host), expected);
  fs::remove(source / "big.bin");
  const std::string back = copy(*host, *viewer, at_host);
  EXPECT_EQ(checksum(back), expected);
  EXPECT_EQ(fs::path(back).parent_path(), viewer->downloads.path());
}

TEST_F(LoopbackSession, AFolderOfSmallFilesCrossesBothWays) {
  start();
  TempDir source;
  std::map<std::string, std::uint64_t> sums;
  for (int n = 0; n < kSmallFiles; ++n) {
    const std::string name = "f" + std::to_string(n) + ".txt";
    write_random_file(source / name, static_cast<std::uint64_t>(n * 37 % 5'000), static_cast<std::uint32_t>(n));
    sums[name] = checksum(source / name);
  }
  for (Side* to : {host.get(), viewer.get()}) {
    Side* from = to == host.get() ? viewer.get() : host.get();
    for (const auto& [name, sum] : sums) {
      const std::string received = copy(*from, *to, source / name, "folder/" + name);
      ASSERT_EQ(checksum(received), sum) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(to->downloads.path() / "folder"), fs::directory_iterator()),
              kSmallFiles);
  }
}

TEST_F(LoopbackSession, ADroppedLaneRewindsToTheAcknowledgedOffsetAndCompletes) {
  start();
  TempDir source;
  constexpr std::uint64_t size = 96ull * 1024 * 1024;
  write_random_file(source / "mid.bin", size, 7);
  const std::uint64_t expected = checksum(source / "mid.bin");
  auto prepared = viewer->table.prepare_send(source / "mid.bin", std::nullopt);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(host->table.prepare_receive(prepared->id, "mid.bin", size, std::nullopt, std::nullopt));
  const std::uint64_t generation = viewer->lanes->generation.load();
  std::thread dropper([&] {
    (void)eventually([&] { return viewer->table.acks().get(prepared->id) >= 8ull * 1024 * 1024; },
                     std::chrono::milliseconds(30'000));
    node.drop_pairs("file-3");
  });
  auto streamed = runtime.block_on(stream_file_chunks(runtime, viewer->table, prepared->id, viewer->lanes, viewer->bridge));
  dropper.join();
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_GT(viewer->lanes->generation.load(), generation);
  ASSERT_TRUE(eventually([&] { return viewer->table.acks().get(prepared->id) >= size; },
                         std::chrono::milliseconds(30'000)));
  auto finished = host->table.finish_receive(prepared->id);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(checksum(*finished), expected);
}

TEST_F(LoopbackSession, CancelFromEitherSideStopsTheStreamAndLeavesNoPartFile) {
  start();
  TempDir source;
  write_random_file(source / "c.bin", 8ull * 1024 * 1024, 3);
  for (bool receiver_cancels : {true, false}) {
    auto prepared = viewer->table.prepare_send(source / "c.bin", std::nullopt);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(host->table.prepare_receive(prepared->id, "c.bin", prepared->size, std::nullopt, std::nullopt));
    host->events.acking = false;  // the window fills and the sender waits
    StreamLimits limits;
    limits.window_bytes = 1024 * 1024;
    // Each chunk takes the next lane in turn: a window's worth of turns and
    // the sender is waiting for acknowledgements that do not come.
    const std::uint64_t first_turn = viewer->lanes->next_lane.load();
    const std::uint64_t window_chunks = limits.window_bytes / kMaxChunkBytes;
    std::thread canceller([&, receiver_cancels] {
      EXPECT_TRUE(kavlud::testing::eventually_within(
          [&] { return viewer->lanes->next_lane.load() - first_turn >= window_chunks; }))
          << "the sender never filled its window";
      // One side cancels; its "file-cancel" makes the other side cancel too.
      FileTransferTable& first = receiver_cancels ? host->table : viewer->table;
      FileTransferTable& second = receiver_cancels ? viewer->table : host->table;
      first.cancel(prepared->id);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      second.cancel(prepared->id);
    });
    auto streamed = runtime.block_on(
        stream_file_chunks(runtime, viewer->table, prepared->id, viewer->lanes, viewer->bridge, limits));
    canceller.join();
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_TRUE(streamed->cancelled);
    host->events.acking = true;
    for (const auto& entry : fs::recursive_directory_iterator(host->downloads.path())) {
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
  }
}

TEST_F(LoopbackSession, AReceiverThatStopsAcknowledgingTimesTheSenderOut) {
  start();
  TempDir source;
  write_random_file(source / "t.bin", 4ull * 1024 * 1024, 5);
  auto prepared = viewer->table.prepare_send(source / "t.bin", std::nullopt);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(host->table.prepare_receive(prepared->id, "t.bin", prepared->size, std::nullopt, std::nullopt));
  host->events.acking = false;
  StreamLimits limits;
  limits.window_bytes = 1024 * 1024;
  limits.ack_timeout = std::chrono::milliseconds(100);
  auto streamed = runtime.block_on(
      stream_file_chunks(runtime, viewer->table, prepared->id, viewer->lanes, viewer->bridge, limits));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), kStreamAckTimeout);
}

}  // namespace
}  // namespace kavlud::file_transfer
