#include "file_transfer/file_commands.hpp"

#include "file_transfer/file_messages.hpp"
#include "file_transfer/message_fields.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/crypto/base64.hpp"

namespace kavlud::file_transfer {
namespace asio = boost::asio;

std::optional<std::uint8_t> file_frame_type(std::string_view word) {
  if (word == "meta") return transport::FRAME_FILE_META;
  if (word == "chunk") return transport::FRAME_FILE_CHUNK;
  if (word == "ack") return transport::FRAME_FILE_ACK;
  if (word == "done") return transport::FRAME_FILE_DONE;
  if (word == "cancel") return transport::FRAME_FILE_CANCEL;
  return std::nullopt;
}

namespace {

// The destination of an outgoing "fs-fetch": the local user picked it in the
// file-transfer page, so the files the host sends back may land there.
void remember_fetch_destination(FileTransferTable& table, const std::vector<std::uint8_t>& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto parsed = json::parse(text, kMaxControlMessageBytes);
  if (!parsed) return;
  if (string_member(*parsed, "type") != std::optional<std::string>("fs-fetch")) return;
  if (auto dest = string_member(*parsed, "destDir"); dest && dest->starts_with('/')) table.allow_destination(*dest);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> relay_send_file(FileSessionRoutes& routes, FileTransferTable& table,
                                                                 std::string msg_type, std::string data,
                                                                 std::optional<std::string> session_id) {
  std::vector<std::uint8_t> payload;
  if (!data.empty()) {
    auto decoded = core::base64_decode(data);
    if (!decoded) co_return std::unexpected("Invalid IPC data (base64): " + decoded.error());
    payload = std::move(*decoded);
  }
  const std::optional<std::uint8_t> type = file_frame_type(msg_type);
  if (!type) co_return std::unexpected(std::string("Unknown file transfer packet type."));
  const std::optional<std::string> role = co_await routes.active_session_role();
  if (role != "initiator" && role != "target") co_return std::unexpected(std::string(kNoActiveSession));
  if (*type == transport::FRAME_FILE_META) remember_fetch_destination(table, payload);

  transport::RelayHandle handle;
  if (*role == "initiator") {
    handle = co_await routes.viewer_relay_handle(session_id);
  } else {
    auto lanes = co_await routes.host_session_lanes(session_id);
    if (!lanes) co_return std::unexpected(lanes.error());
    handle = *lanes;
  }
  if (*type == transport::FRAME_FILE_CHUNK && payload.size() <= transport::kMaxRelayPayload) {
    if (auto lanes = co_await routes.file_lanes(session_id, *role)) {
      auto sent = co_await transport::send_on_file_lanes(*lanes, transport::encode_relay_frame(*type, payload));
      if (sent) co_return std::expected<void, std::string>{};
    }
  }
  if (*role == "initiator") {
    co_return co_await transport::send_relay_frame(handle, *type, std::move(payload),
                                                   transport::kFileTransferPacketTooLarge);
  }
  co_return co_await transport::send_file_transfer_packet(handle, *type, std::move(payload));
}

asio::awaitable<std::expected<StreamOutcome, std::string>> relay_stream_file(Runtime& runtime,
                                                                            FileSessionRoutes& routes,
                                                                            FileTransferTable& table, std::string id,
                                                                            std::optional<std::string> session_id,
                                                                            StreamLimits limits) {
  const std::optional<std::string> role = co_await routes.active_session_role();
  if (role != "initiator" && role != "target") co_return std::unexpected(std::string(kNoActiveSession));
  std::shared_ptr<transport::FileLaneTable> lanes = co_await routes.file_lanes(session_id, *role);
  transport::RelayHandle handle;
  if (*role == "initiator") {
    handle = co_await routes.viewer_relay_handle(session_id);
  } else {
    auto host = co_await routes.host_session_lanes(session_id);
    if (!host) co_return std::unexpected(host.error());
    handle = *host;
  }
  co_return co_await stream_file_confirmed(runtime, table, std::move(id), std::move(lanes), std::move(handle), limits);
}

}  // namespace kavlud::file_transfer
