#include "transport/bridge_queue.hpp"

#include "transport/frame.hpp"

namespace kavlud::transport {
namespace asio = boost::asio;

namespace {

std::unexpected<RelaySendError> refuse(RelaySendFailure kind, std::string_view text) {
  return std::unexpected(RelaySendError{kind, std::string(text)});
}

// A clone of the slot's sender, taken under its lock and released at once so
// that waiting for room never holds the slot.
asio::awaitable<std::optional<BridgeSender>> clone_sender(const RelayHandle& handle) {
  if (!handle) co_return std::nullopt;
  AsyncMutex::Guard guard = co_await handle->lock.lock();
  std::optional<BridgeSender> clone = handle->sender;
  guard.unlock();
  co_return clone;
}

// Waiting enqueue of a frame whose size was already checked.
asio::awaitable<std::expected<void, std::string>> enqueue_waiting(const RelayHandle& handle, RelayFrameBytes frame) {
  std::optional<BridgeSender> sender = co_await clone_sender(handle);
  if (!sender || !*sender) co_return std::unexpected(std::string(kBridgeNotRunning));
  const bool delivered = co_await sender->send(std::move(frame));
  // The clone goes with this frame; if it was the last sender, the queue closes.
  if (!delivered) co_return std::unexpected(std::string(kRelayChannelClosed));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<void> install_bridge_sender(RelayHandle handle, BridgeSender sender) {
  std::optional<BridgeSender> previous;
  {
    AsyncMutex::Guard guard = co_await handle->lock.lock();
    previous = std::exchange(handle->sender, std::move(sender));
  }
  // `previous` is dropped here, after the lock.
}

asio::awaitable<void> clear_bridge_sender(RelayHandle handle) {
  std::optional<BridgeSender> previous;
  {
    AsyncMutex::Guard guard = co_await handle->lock.lock();
    previous = std::exchange(handle->sender, std::nullopt);
  }
}

asio::awaitable<std::expected<void, std::string>> send_relay_frame(RelayHandle handle, std::uint8_t frame_type,
                                                                   std::vector<std::uint8_t> payload,
                                                                   std::string_view too_large_text) {
  if (payload.size() > kMaxRelayPayload) co_return std::unexpected(std::string(too_large_text));
  RelayFrameBytes frame = encode_relay_frame(frame_type, payload);
  payload = {};
  co_return co_await enqueue_waiting(handle, std::move(frame));
}

asio::awaitable<std::expected<void, std::string>> queue_relay_frame(RelayHandle handle, RelayFrameBytes frame) {
  if (frame.size() > kMaxRelayFrameSize) co_return std::unexpected(std::string(kPacketTooLarge));
  co_return co_await enqueue_waiting(handle, std::move(frame));
}

asio::awaitable<std::expected<void, std::string>> send_file_transfer_packet(RelayHandle handle, std::uint8_t frame_type,
                                                                            std::vector<std::uint8_t> payload) {
  co_return co_await send_relay_frame(std::move(handle), frame_type, std::move(payload), kFileTransferPacketTooLarge);
}

asio::awaitable<std::expected<void, RelaySendError>> send_relay_packet(RelayHandle handle, RelayFrameBytes frame) {
  if (frame.size() > kMaxRelayFrameSize) co_return refuse(RelaySendFailure::too_large, kPacketTooLarge);
  if (!handle) co_return refuse(RelaySendFailure::not_running, kBridgeNotRunning);
  // The lock is held across the one attempt, which never waits.
  AsyncMutex::Guard guard = co_await handle->lock.lock();
  if (!handle->sender || !*handle->sender) co_return refuse(RelaySendFailure::not_running, kBridgeNotRunning);
  switch (handle->sender->try_send(std::move(frame))) {
    case SendStatus::sent:
      co_return std::expected<void, RelaySendError>{};
    case SendStatus::full:
      co_return refuse(RelaySendFailure::full, kRelayChannelFull);
    case SendStatus::closed:
      break;
  }
  co_return refuse(RelaySendFailure::closed, kRelayChannelClosed);
}

asio::awaitable<std::expected<void, RelaySendError>> send_clipboard_frame(RelayHandle handle,
                                                                          std::vector<std::uint8_t> payload) {
  if (payload.size() > kMaxRelayPayload) co_return refuse(RelaySendFailure::too_large, kClipboardPayloadTooLarge);
  RelayFrameBytes frame = encode_relay_frame(FRAME_CLIPBOARD, payload);
  payload = {};
  co_return co_await send_relay_packet(std::move(handle), std::move(frame));
}

asio::awaitable<std::expected<void, RelaySendError>> send_background_thumbnail(RelayHandle handle,
                                                                               std::vector<std::uint8_t> jpeg) {
  if (!is_valid_background_thumbnail(jpeg)) co_return refuse(RelaySendFailure::invalid, kInvalidBackgroundThumbnail);
  RelayFrameBytes frame = encode_relay_frame(FRAME_BACKGROUND, jpeg);
  jpeg = {};
  co_return co_await send_relay_packet(std::move(handle), std::move(frame));
}

}  // namespace kavlud::transport
