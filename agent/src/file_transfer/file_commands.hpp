#pragma once
// The bodies of the two commands that put file-transfer frames on a
// session's wire: relay_send_file (one frame the page built) and
// relay_stream_file (a whole prepared file, natively).

#include "common/runtime.hpp"
#include "file_transfer/file_routes.hpp"
#include "file_transfer/file_stream.hpp"
#include "file_transfer/transfer_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::file_transfer {

inline constexpr std::string_view kNoActiveSession = "No active session";

// "meta" 8, "chunk" 9, "ack" 10, "done" 11, "cancel" 12; exact words only.
[[nodiscard]] std::optional<std::uint8_t> file_frame_type(std::string_view word);

// Sends the base64 `data` as one frame of the type `msg_type` names. An
// outgoing "fs-fetch" marks its destination folder as chosen by the local
// user in `table`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> relay_send_file(
    FileSessionRoutes& routes, FileTransferTable& table, std::string msg_type, std::string data,
    std::optional<std::string> session_id);

// Streams the prepared sending transfer `id` to the session's peer and
// answers once the peer confirmed every byte (stream_file_confirmed).
[[nodiscard]] boost::asio::awaitable<std::expected<StreamOutcome, std::string>> relay_stream_file(
    Runtime& runtime, FileSessionRoutes& routes, FileTransferTable& table, std::string id,
    std::optional<std::string> session_id, StreamLimits limits = {});

}  // namespace kavlud::file_transfer
