#pragma once
// Native file streaming: a prepared sending transfer goes straight from the
// file into chunk frames (type 9) on the session's eight file lanes, never
// more than 32 MiB ahead of what the receiver acknowledged, and arriving
// chunk frames go straight into the receiving transfer.

#include "common/app_events.hpp"
#include "common/runtime.hpp"
#include "file_transfer/transfer_table.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_tables.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavlud::file_transfer {

struct StreamLimits {
  std::uint64_t window_bytes = 33'554'432;  // sent but not yet acknowledged
  std::chrono::steady_clock::duration window_poll = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration ack_timeout = std::chrono::seconds(30);
};

inline constexpr std::string_view kStreamAckTimeout = "File transfer confirmation timed out";
inline constexpr std::string_view kTransferIdTooLong = "The transfer ID is too long";

struct StreamOutcome {
  std::uint64_t bytes_queued = 0;  // just past the last byte handed on
  bool cancelled = false;          // the transfer left the table
};
// {bytesQueued, cancelled}.
[[nodiscard]] nlohmann::ordered_json to_json(const StreamOutcome& outcome);

// Streams the sending transfer `id` of `table`: chunks go to the file lanes
// when there are any and take them, else to `fallback`. When the lanes were
// rebuilt it resumes from the acknowledged offset. Chunk reads run on the
// runtime's blocking pool. Returns once the last chunk is queued.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamOutcome, std::string>> stream_file_chunks(
    Runtime& runtime, FileTransferTable& table, std::string id, std::shared_ptr<transport::FileLaneTable> lanes,
    transport::RelayHandle fallback, StreamLimits limits = {});

// Streams the sending transfer `id` as stream_file_chunks does, then waits
// until the receiver acknowledged every queued byte. Chunks still on lanes
// that are rebuilt meanwhile may be lost, so the transfer is then rewound to
// the confirmed offset and the rest is streamed again. Fails with
// kStreamAckTimeout when the acknowledged offset stays put for
// `limits.ack_timeout`; a transfer that leaves the table ends as cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamOutcome, std::string>> stream_file_confirmed(
    Runtime& runtime, FileTransferTable& table, std::string id, std::shared_ptr<transport::FileLaneTable> lanes,
    transport::RelayHandle fallback, StreamLimits limits = {});

// A chunk frame from the peer: written to its receiving transfer, with
// "file-transfer-native-progress" when it is to be acknowledged now and
// "file-transfer-native-error" when it failed, both to the file side's
// window alone; a chunk for no receiving transfer of this side is dropped
// and counted in the log. `events` may be null.
void handle_file_chunk_frame(FileTransferTable& table, AppEvents* events, const std::optional<std::string>& session_id,
                             std::span<const std::uint8_t> payload);

}  // namespace kavlud::file_transfer
