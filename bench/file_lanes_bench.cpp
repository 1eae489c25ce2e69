// File throughput over a session's eight file lanes through the test relay
// node on loopback (read from the sender's transfer table, sealed, relayed,
// opened and written into the receiver's table, acknowledged back), next to
// a plain loopback TCP copy of the same bytes in the same program; and the
// heap allocations of one chunk's way from the file to the receiver's file.
//
//   build/bench/kavlud_bench_file_lanes [--benchmark_repetitions=3]
//
// The last line prints the throughput of the file lanes as a share of the
// plain copy's.

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include "common/runtime.hpp"
#include "file_transfer/file_stream.hpp"
#include "file_transfer/transfer_table.hpp"
#include "relay_node.hpp"
#include "transport/frame.hpp"
#include "transport/lane_tasks.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace ft = kavlud::file_transfer;
namespace transport = kavlud::transport;
namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 64ull * 1024 * 1024;

double g_plain_bytes_per_second = 0;
double g_lanes_bytes_per_second = 0;

fs::path make_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, std::uint64_t size) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The plain copy: the file read in 64 KiB pieces and written to a loopback
// TCP connection, read on the other side and written to a file.
void BM_PlainLoopbackCopy(benchmark::State& state) {
  const fs::path dir = make_dir("kavlud-bench-plain");
  write_file(dir / "source", kFileBytes);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  for (auto _ : state) {
    std::thread reader([&] {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      std::ofstream out(dir / "copy", std::ios::binary | std::ios::trunc);
      std::vector<char> buffer(64 * 1024);
      boost::system::error_code error;
      for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), error);
        if (error) break;
        out.write(buffer.data(), static_cast<std::streamsize>(n));
      }
    });
    asio::ip::tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    std::ifstream in(dir / "source", std::ios::binary);
    std::vector<char> buffer(64 * 1024);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_both);
    socket.close();
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
  fs::remove_all(dir);
}

struct LaneSide {
  fs::path downloads;
  std::unique_ptr<ft::FileTransferTable> table;
  std::shared_ptr<transport::FileLaneTable> lanes = std::make_shared<transport::FileLaneTable>();
  std::shared_ptr<transport::JoinTokenSlot> token = std::make_shared<transport::JoinTokenSlot>();
  transport::RelayHandle bridge = transport::make_relay_handle();
};

// The receiver's page as far as acknowledgements go: straight into the
// sender's table.
class Acks final : public kavlud::AppEvents {
 public:
  explicit Acks(ft::FileTransferTable& sender) : sender_(sender) {}
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (event == "file-transfer-native-progress") {
      sender_.acks().record(payload["id"].get<std::string>(), payload["offset"].get<std::uint64_t>());
    }
    return {};
  }

 private:
  ft::FileTransferTable& sender_;
};

bool all_open(transport::FileLaneTable& table) {
  std::lock_guard lock(table.mutex);
  for (const auto& lane : table.lanes)
    if (!lane) return false;
  return true;
}

void BM_FileLanesCopy(benchmark::State& state) {
  kavlud::test_service::TestRelayNode node;
  kavlud::Runtime runtime(kavlud::RuntimeOptions{.worker_threads = 2});
  std::array<std::uint8_t, 32> a{}, b{};
  for (std::size_t i = 0; i < 32; ++i) {
    a[i] = static_cast<std::uint8_t>(i + 1);
    b[i] = static_cast<std::uint8_t>(200 - i);
  }
  auto host_cipher = std::make_shared<kavlud::core::RelayCipher>(a, b);
  auto viewer_cipher = std::make_shared<kavlud::core::RelayCipher>(b, a);
  auto [stop_tx, stop_rx] = kavlud::make_stop_signal();
  LaneSide sender, receiver;
  const fs::path source_dir = make_dir("kavlud-bench-lanes-src");
  sender.downloads = source_dir;
  receiver.downloads = make_dir("kavlud-bench-lanes-dst");
  sender.table = std::make_unique<ft::FileTransferTable>(ft::UserFolders{});
  receiver.table = std::make_unique<ft::FileTransferTable>(
      ft::UserFolders{[d = receiver.downloads.string()] { return std::optional<std::string>(d); }, {}});
  write_file(source_dir / "source", kFileBytes);
  Acks acks(*sender.table);

  node.require_token("s", "t");
  sender.token->token = "t";
  receiver.token->token = "t";
  const transport::RelayTarget relay{"127.0.0.1", node.port(), false};
  const transport::SessionLaneInputs viewer_inputs{"s", "viewer", viewer_cipher, nullptr, stop_rx, {}};
  const transport::SessionLaneInputs host_inputs{"s", "host", host_cipher, nullptr, stop_rx, {}};
  transport::start_relay_file_lanes(runtime.executor(), relay, viewer_inputs, "initiator", sender.token, sender.lanes,
                                    {});
  transport::start_relay_file_lanes(
      runtime.executor(), relay, host_inputs, "target", receiver.token, receiver.lanes,
      [&](const std::string& session, std::vector<std::uint8_t> payload) {
        ft::handle_file_chunk_frame(*receiver.table, &acks, session, payload);
      });
  while (!all_open(*sender.lanes) || !all_open(*receiver.lanes)) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  for (auto _ : state) {
    auto prepared = sender.table->prepare_send((source_dir / "source").string(), std::nullopt);
    auto receiving = receiver.table->prepare_receive(prepared->id, "copy", prepared->size, std::nullopt, std::nullopt);
    if (!prepared || !receiving) {
      state.SkipWithError("prepare failed");
      break;
    }
    auto streamed = runtime.block_on(
        ft::stream_file_chunks(runtime, *sender.table, prepared->id, sender.lanes, sender.bridge));
    if (!streamed) {
      state.SkipWithError(streamed.error().c_str());
      break;
    }
    while (sender.table->acks().get(prepared->id) < prepared->size) std::this_thread::sleep_for(std::chrono::microseconds(100));
    auto finished = receiver.table->finish_receive(prepared->id);
    sender.table->cancel(prepared->id);
    if (finished) fs::remove(*finished);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
  stop_tx.set(true);
  runtime.stop();
  fs::remove_all(source_dir);
  fs::remove_all(receiver.downloads);
}

// One 64 KiB chunk from the sending table to the receiving table: the read,
// the chunk payload and its application in order.
void BM_ChunkPathAllocations(benchmark::State& state) {
  const fs::path dir = make_dir("kavlud-bench-chunk");
  write_file(dir / "source", kFileBytes);
  ft::FileTransferTable sender{ft::UserFolders{}};
  ft::FileTransferTable receiver{ft::UserFolders{[d = dir.string()] { return std::optional<std::string>(d); }, {}}};
  std::uint64_t chunks = 0;
  std::uint64_t allocations = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-" + std::to_string(round++);
    auto prepared = sender.prepare_send((dir / "source").string(), id);
    auto receiving = receiver.prepare_receive(id, "copy", kFileBytes, std::nullopt, std::nullopt);
    state.ResumeTiming();
    const std::uint64_t before = kavlud::bench::allocations();
    for (;;) {
      auto chunk = sender.read_chunk(id, ft::kMaxChunkBytes);
      if (!chunk || chunk->data.empty()) break;
      const auto payload = ft::encode_chunk_payload(id, chunk->offset, chunk->data);
      auto applied = receiver.apply_relay_chunk(payload);
      benchmark::DoNotOptimize(applied);
      ++chunks;
      if (chunk->done) break;
    }
    allocations += kavlud::bench::allocations() - before;
    state.PauseTiming();
    auto finished = receiver.finish_receive(id);
    sender.cancel(id);
    if (finished) fs::remove(*finished);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
  state.counters["allocs/chunk"] = chunks == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(chunks);
  fs::remove_all(dir);
}

// Keeps each run's throughput for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      if (run.benchmark_name().starts_with("BM_PlainLoopbackCopy")) g_plain_bytes_per_second = found->second;
      if (run.benchmark_name().starts_with("BM_FileLanesCopy")) g_lanes_bytes_per_second = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_PlainLoopbackCopy)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FileLanesCopy)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ChunkPathAllocations)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_plain_bytes_per_second > 0 && g_lanes_bytes_per_second > 0) {
    std::printf("file lanes / plain loopback TCP throughput: %.2f (%.0f MB/s of %.0f MB/s)\n",
                g_lanes_bytes_per_second / g_plain_bytes_per_second, g_lanes_bytes_per_second / 1e6,
                g_plain_bytes_per_second / 1e6);
  }
  return 0;
}
