#include "file_transfer/file_stream.hpp"

#include "common/log.hpp"
#include "transport/frame.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace kavlud::file_transfer {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> pause(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The frame of one chunk, built in one buffer: relay header, ID length, ID,
// offset, data.
transport::RelayFrameBytes chunk_frame(std::string_view id, const FileChunk& chunk) {
  const std::size_t payload = 10 + id.size() + chunk.data.size();
  transport::RelayFrameBytes frame;
  frame.reserve(transport::kRelayFrameHeaderSize + payload);
  frame.push_back(transport::FRAME_FILE_CHUNK);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(payload >> shift));
  frame.push_back(static_cast<std::uint8_t>(id.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(id.size()));
  frame.insert(frame.end(), id.begin(), id.end());
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(chunk.offset >> shift));
  frame.insert(frame.end(), chunk.data.begin(), chunk.data.end());
  return frame;
}

}  // namespace

nlohmann::ordered_json to_json(const StreamOutcome& outcome) {
  nlohmann::ordered_json out;
  out["bytesQueued"] = outcome.bytes_queued;
  out["cancelled"] = outcome.cancelled;
  return out;
}

asio::awaitable<std::expected<StreamOutcome, std::string>> stream_file_chunks(
    Runtime& runtime, FileTransferTable& table, std::string id, std::shared_ptr<transport::FileLaneTable> lanes,
    transport::RelayHandle fallback, StreamLimits limits) {
  using Result = std::expected<StreamOutcome, std::string>;
  if (id.size() > 65'535) co_return std::unexpected(std::string(kTransferIdTooLong));
  std::uint64_t next = 0;
  std::uint64_t last_acked = table.acks().get(id);
  Clock::time_point ack_timer = Clock::now();
  std::optional<std::uint64_t> generation;
  if (lanes) generation = lanes->generation.load();

  for (;;) {
    if (!table.is_registered(id)) co_return Result(StreamOutcome{next, true});
    if (lanes && lanes->generation.load() != *generation) {
      // Frames in the old lanes may be lost: resume from what the receiver
      // confirmed.
      const std::uint64_t acked = table.acks().get(id);
      if (auto rewound = table.rewind(id, acked); !rewound) {
        if (!table.is_registered(id)) co_return Result(StreamOutcome{next, true});
        co_return std::unexpected(rewound.error());
      }
      next = acked;
      last_acked = acked;
      ack_timer = Clock::now();
      generation = lanes->generation.load();
    }
    for (;;) {
      const std::uint64_t acked = table.acks().get(id);
      const std::uint64_t in_flight = next > acked ? next - acked : 0;
      if (in_flight < limits.window_bytes) break;
      if (!table.is_registered(id)) co_return Result(StreamOutcome{next, true});
      if (acked > last_acked) {
        last_acked = acked;
        ack_timer = Clock::now();
      } else if (Clock::now() - ack_timer >= limits.ack_timeout) {
        co_return std::unexpected(std::string(kStreamAckTimeout));
      }
      co_await pause(limits.window_poll);
    }

    std::expected<FileChunk, std::string> chunk = std::unexpected(std::string());
    try {
      auto job = [&table, &id] { return table.read_chunk(id, kMaxChunkBytes); };
      chunk = co_await runtime.run_blocking(std::move(job));
    } catch (const std::exception& error) {
      co_return std::unexpected(std::string(error.what()));
    }
    if (!chunk) {
      if (!table.is_registered(id)) co_return Result(StreamOutcome{next, true});
      co_return std::unexpected(chunk.error());
    }
    if (chunk->data.empty() && chunk->done) co_return Result(StreamOutcome{next, false});
    next = chunk->offset + chunk->data.size();
    transport::RelayFrameBytes frame = chunk_frame(id, *chunk);
    bool sent = false;
    if (lanes) {
      auto on_lanes = co_await transport::send_on_file_lanes(*lanes, std::move(frame));
      sent = on_lanes.has_value();
    }
    if (!sent) {
      // No lane is ready: the session's main channel carries the chunk.
      std::vector<std::uint8_t> payload = encode_chunk_payload(id, chunk->offset, chunk->data);
      auto queued = co_await transport::send_relay_frame(fallback, transport::FRAME_FILE_CHUNK, std::move(payload),
                                                         transport::kFileTransferPacketTooLarge);
      if (!queued) co_return std::unexpected(queued.error());
    }
    if (chunk->done) co_return Result(StreamOutcome{next, false});
  }
}

asio::awaitable<std::expected<StreamOutcome, std::string>> stream_file_confirmed(
    Runtime& runtime, FileTransferTable& table, std::string id, std::shared_ptr<transport::FileLaneTable> lanes,
    transport::RelayHandle fallback, StreamLimits limits) {
  using Result = std::expected<StreamOutcome, std::string>;
  for (;;) {
    const std::uint64_t generation = lanes ? lanes->generation.load() : 0;
    Result streamed = co_await stream_file_chunks(runtime, table, id, lanes, fallback, limits);
    if (!streamed || streamed->cancelled) co_return streamed;
    const std::uint64_t target = streamed->bytes_queued;
    std::uint64_t last_acked = table.acks().get(id);
    Clock::time_point ack_timer = Clock::now();
    for (;;) {
      const std::uint64_t acked = table.acks().get(id);
      if (acked >= target) co_return streamed;
      if (!table.is_registered(id)) co_return Result(StreamOutcome{target, true});
      if (lanes && lanes->generation.load() != generation) break;
      if (acked > last_acked) {
        last_acked = acked;
        ack_timer = Clock::now();
      } else if (Clock::now() - ack_timer >= limits.ack_timeout) {
        co_return std::unexpected(std::string(kStreamAckTimeout));
      }
      co_await pause(limits.window_poll);
    }
    // The lanes were rebuilt before the last byte was confirmed: what was on
    // the old ones is sent again.
    if (auto rewound = table.rewind(id, table.acks().get(id)); !rewound) {
      if (!table.is_registered(id)) co_return Result(StreamOutcome{target, true});
      co_return std::unexpected(rewound.error());
    }
  }
}

void handle_file_chunk_frame(FileTransferTable& table, AppEvents* events, const std::optional<std::string>& session_id,
                             std::span<const std::uint8_t> payload) {
  nlohmann::json id_json = nullptr;
  if (auto chunk = decode_chunk_payload(payload)) id_json = std::string(chunk->id);
  const nlohmann::json session = session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);

  auto applied = table.apply_relay_chunk(payload);
  if (!applied) {
    if (events != nullptr) {
      (void)events->emit_to(kFileSideWindow, "file-transfer-native-error",
                            {{"session_id", session}, {"id", id_json}, {"message", applied.error()}});
    }
    return;
  }
  if (!*applied) {
    // No receiving transfer of this side holds the chunk: a file is received
    // only once its entry exists (the sender waits for the receiver's ready
    // acknowledgement), so this one is late, stray or unasked for.
    const std::uint64_t count = table.count_stray_chunk();
    // One line for the first and then one for every 1,000th.
    if (count == 1 || count % 1'000 == 0) {
      log_line("file-transfer", "dropped a file chunk for no transfer of this side (" + std::to_string(count) +
                                    " so far)");
    }
    return;
  }
  const ChunkProgress& progress = **applied;
  if (progress.should_ack && events != nullptr) {
    (void)events->emit_to(kFileSideWindow, "file-transfer-native-progress", {{"session_id", session},
                                                                           {"id", progress.id},
                                                                           {"offset", progress.bytes_received},
                                                                           {"size", progress.bytes_total}});
  }
}

}  // namespace kavlud::file_transfer
