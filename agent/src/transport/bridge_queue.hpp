#pragma once
// The bridge queue: the bounded queue of prepared relay frames that a
// session's control-lane writer drains (the host's capture writer, the
// viewer's writer task). Commands, tasks and threads put frames on it through
// the senders below; none of them seals or writes to a socket.
//
// Waiting senders (send_relay_frame, queue_relay_frame,
// send_file_transfer_packet) wait for room and are for frames that must not
// be lost. Non-waiting ones (send_relay_packet and the senders built on it)
// are for frequent or replaceable frames and never delay their caller; they
// report a full queue as RelaySendFailure::full, so the caller knows the
// frame was dropped.
//
// Plain threads run these on a single-threaded runtime of their own
// (Runtime::block_on); they must not be called that way from a runtime task.

#include "common/async_mutex.hpp"
#include "common/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::transport {

// One prepared relay frame: type byte, big-endian u32 length, payload.
using RelayFrameBytes = std::vector<std::uint8_t>;
using BridgeSender = Sender<RelayFrameBytes>;
using BridgeReceiver = Receiver<RelayFrameBytes>;

// Frames the bridge queue buffers before waiting senders wait.
inline constexpr std::size_t kBridgeQueueCapacity = 64;

// A new bridge queue; the writer keeps the receiver, the slot the sender.
[[nodiscard]] inline std::pair<BridgeSender, BridgeReceiver> make_bridge_queue(
    std::size_t capacity = kBridgeQueueCapacity) {
  return make_channel<RelayFrameBytes>(capacity);
}

// The sending side of a session's bridge as its senders see it: an
// asynchronous lock over an optional sending end. Empty means that no bridge
// is running. Whoever starts a bridge stores its sender here (dropping any
// previous one); stopping the bridge empties it.
struct BridgeSenderSlot {
  AsyncMutex lock;
  std::optional<BridgeSender> sender;  // guarded by `lock`
};

// Shared handle of a slot, as sessions and the application state hold it. A
// null handle counts as an empty slot.
using RelayHandle = std::shared_ptr<BridgeSenderSlot>;

[[nodiscard]] inline RelayHandle make_relay_handle() { return std::make_shared<BridgeSenderSlot>(); }

// Stores `sender` in the slot (`handle` must not be null); a previous sender
// is dropped, which closes its queue once no other sender holds it.
boost::asio::awaitable<void> install_bridge_sender(RelayHandle handle, BridgeSender sender);

// Empties the slot (`handle` must not be null): later sends fail with "The
// bridge is not running".
boost::asio::awaitable<void> clear_bridge_sender(RelayHandle handle);

inline constexpr std::string_view kBridgeNotRunning = "The bridge is not running";
inline constexpr std::string_view kRelayChannelClosed = "The relay channel is closed";
inline constexpr std::string_view kRelayChannelFull = "The relay channel is full";
inline constexpr std::string_view kPacketTooLarge = "The packet is too large";
inline constexpr std::string_view kInvalidBackgroundThumbnail = "Invalid background thumbnail";

// The callers' texts for a payload over 4 MiB.
inline constexpr std::string_view kInputEventTooLarge = "The input event is too large";
inline constexpr std::string_view kClipboardPayloadTooLarge = "The clipboard payload is too large";
inline constexpr std::string_view kKeyframeRequestTooLarge = "The keyframe request is too large";
inline constexpr std::string_view kDisplayMessageTooLarge = "The display message is too large";
inline constexpr std::string_view kBackgroundRequestTooLarge = "The background request is too large";
inline constexpr std::string_view kFileTransferPacketTooLarge = "The file transfer packet is too large";

// Builds the frame from `frame_type` and `payload` and queues it, waiting for
// room. Fails with `too_large_text` for a payload over 4 MiB (before the
// slot is looked at), "The bridge is not running" for an empty slot, or "The
// relay channel is closed" once the writer is gone. The slot's lock is held
// only to clone the sender, never while waiting. Cancelling the caller while
// it waits drops the frame (operation_aborted propagates).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_relay_frame(
    RelayHandle handle, std::uint8_t frame_type, std::vector<std::uint8_t> payload, std::string_view too_large_text);

// Queues a prepared frame of at most 4 MiB + 5 bytes, waiting for room. Fails
// with "The packet is too large", "The bridge is not running" or "The relay
// channel is closed".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> queue_relay_frame(RelayHandle handle,
                                                                                         RelayFrameBytes frame);

// A file-transfer frame (types 8 to 12, or a chunk the file lanes refused),
// queued with waiting; "The file transfer packet is too large" over 4 MiB.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_file_transfer_packet(
    RelayHandle handle, std::uint8_t frame_type, std::vector<std::uint8_t> payload);

// Why a non-waiting send did not queue its frame.
enum class RelaySendFailure : std::uint8_t {
  too_large,    // over the size limit; nothing was tried
  invalid,      // not a valid background thumbnail; nothing was tried
  not_running,  // empty slot
  closed,       // the writer is gone
  full,         // the queue was full: the frame was dropped
};

struct RelaySendError {
  RelaySendFailure kind;
  std::string text;  // the user-facing sentence
};

// Queues a prepared frame without waiting, under the slot's lock. Fails with
// "The packet is too large" (over 4 MiB + 5 bytes), "The bridge is not
// running", "The relay channel is closed", or "The relay channel is full"
// when the frame was dropped because the queue had no room.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RelaySendError>> send_relay_packet(RelayHandle handle,
                                                                                            RelayFrameBytes frame);

// A type-3 clipboard frame through send_relay_packet; "The clipboard payload
// is too large" over 4 MiB.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RelaySendError>> send_clipboard_frame(
    RelayHandle handle, std::vector<std::uint8_t> payload);

// A type-7 thumbnail through send_relay_packet; "Invalid background
// thumbnail" unless it is 4 to 262,144 bytes beginning FF D8.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RelaySendError>> send_background_thumbnail(
    RelayHandle handle, std::vector<std::uint8_t> jpeg);

}  // namespace kavlud::transport
