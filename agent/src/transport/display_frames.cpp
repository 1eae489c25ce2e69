#include "transport/display_frames.hpp"

#include "transport/frame.hpp"

#include <optional>
#include <utility>

namespace kavlud::transport {
namespace asio = boost::asio;

namespace {

asio::awaitable<std::expected<void, std::string>> send_display_payload(RelayHandle handle,
                                                                       const video::DisplayMessage& message) {
  auto json = video::build_display_message(message);
  if (!json) co_return std::unexpected(std::move(json).error());
  co_return co_await send_relay_frame(std::move(handle), FRAME_DISPLAY, std::move(*json), kDisplayMessageTooLarge);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> send_display_message(RelayHandle handle,
                                                                       video::DisplayMessage message) {
  auto json = video::build_display_message(message);
  if (!json) co_return std::unexpected(std::move(json).error());
  co_return co_await queue_relay_frame(std::move(handle), encode_relay_frame(FRAME_DISPLAY, *json));
}

asio::awaitable<std::expected<void, std::string>> publish_display_message(std::vector<RelayHandle> handles,
                                                                          video::DisplayMessage message) {
  if (handles.empty()) co_return std::unexpected(std::string(kBridgeNotRunning));
  auto json = video::build_display_message(message);
  if (!json) co_return std::unexpected(std::move(json).error());
  const RelayFrameBytes frame = encode_relay_frame(FRAME_DISPLAY, *json);

  std::size_t delivered = 0;
  std::optional<std::string> last_error;
  for (RelayHandle& handle : handles) {
    auto queued = co_await queue_relay_frame(std::move(handle), frame);
    if (queued) {
      ++delivered;
    } else {
      last_error = std::move(queued).error();
    }
  }
  if (delivered > 0) co_return std::expected<void, std::string>{};
  co_return std::unexpected(last_error ? std::move(*last_error) : std::string(kBridgeNotRunning));
}

asio::awaitable<std::expected<void, std::string>> send_display_select(RelayHandle handle, std::uint32_t index) {
  co_return co_await send_display_payload(std::move(handle), video::SelectDisplay{index});
}

asio::awaitable<std::expected<void, std::string>> send_display_list_request(RelayHandle handle) {
  co_return co_await send_display_payload(std::move(handle), video::DisplayListRequest{});
}

}  // namespace kavlud::transport
