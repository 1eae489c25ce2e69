#pragma once
// The host's side of a viewer's "fs-fetch": a worker per hosted session that
// takes accepted requests from a queue and sends their files one at a time
// (announce, wait for the viewer's ready acknowledgement, stream, wait for
// the last acknowledgement, "file-done"), and the control handler that
// accepts or refuses requests and feeds acknowledgements and cancellations
// of the file being sent into that file's state.
//
// The peer's file access is a right: requests are refused while the session
// holds neither the control right nor a file-access right.

#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "file_transfer/file_messages.hpp"
#include "file_transfer/file_stream.hpp"
#include "file_transfer/local_fs.hpp"
#include "file_transfer/transfer_table.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_tables.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::file_transfer {

struct SendAckState {
  std::uint64_t acked = 0;
  bool ack_seen = false;
  bool peer_cancelled = false;
};

struct ActiveSendSlot {
  std::mutex mutex;
  std::optional<std::string> id;         // guarded by mutex
  std::optional<WatchSender<SendAckState>> state;  // guarded by mutex
};

inline constexpr std::size_t kFetchQueueCapacity = 32;
inline constexpr std::string_view kFileAccessRefused = "The remote computer does not allow file access in this session.";
inline constexpr std::string_view kTransferCanceled = "Transfer canceled.";

struct HostWorkerLimits {
  std::chrono::steady_clock::duration confirmation_timeout = std::chrono::seconds(30);
  StreamLimits stream;
  WalkLimits walk;
};

// What the worker and the handler reach. The pointers outlive the worker.
struct HostFileServices {
  Runtime* runtime = nullptr;
  FileTransferTable* table = nullptr;
  LocalFolders folders;
  // Whether the viewer may browse and copy this host's files now.
  std::function<bool()> access_allowed;
};

struct HostFileWorker {
  Sender<FetchRequest> queue;
  std::shared_ptr<ActiveSendSlot> active;
  transport::RelayHandle bridge;
  HostFileServices services;
};

// Creates the queue and slot and starts the worker task; it ends when `stop`
// changes or closes, or every queue sender is gone.
[[nodiscard]] HostFileWorker spawn_host_file_worker(HostFileServices services, transport::RelayHandle bridge,
                                                    std::shared_ptr<transport::FileLaneTable> lanes,
                                                    StopReceiver stop, HostWorkerLimits limits = {});

// True when the control text was consumed here: every "fs-fetch", and a
// "file-ack" or "file-cancel" for the file the worker is sending.
[[nodiscard]] boost::asio::awaitable<bool> handle_file_transfer_control(std::string_view text, HostFileWorker& worker);

// Writes `message` as JSON text and sends it as a frame of `frame_type`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_file_control_message(
    transport::RelayHandle bridge, std::uint8_t frame_type, const nlohmann::ordered_json& message);

// Waits until the viewer acknowledged `target` bytes; fails with
// "Transfer canceled.", "File transfer confirmation timed out." after
// `timeout` without a change, or "Transfer closed.".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_file_transfer_confirmation(
    WatchReceiver<SendAckState> state, std::uint64_t target, std::chrono::steady_clock::duration timeout);

}  // namespace kavlud::file_transfer
