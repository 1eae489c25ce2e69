#include "relay/relay_commands.hpp"

#include "relay/frame.hpp"

namespace kavlud {
namespace asio = boost::asio;

std::atomic<std::uint64_t>& relay_stop_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

asio::awaitable<void> stop_relay_bridge(AppRelayState& state) {
  relay_stop_generation().fetch_add(1);
  auto guard = co_await state.bridge_lock.lock();
  std::unique_ptr<DroppableBridge> bridge = std::move(state.bridge);
  bridge.reset();
  for (const RelayHandle& handle : state.handles) co_await clear_bridge_sender(handle);
}

std::expected<std::uint16_t, std::string> relay_port_missing(std::optional<std::uint16_t> port) {
  if (!port) return std::unexpected(std::string("Relay port is missing"));
  return *port;
}

asio::awaitable<std::expected<void, std::string>> relay_request_keyframe(
    RelayHandle handle, std::atomic<std::uint64_t>* keyframe_requests_sent) {
  if (keyframe_requests_sent) keyframe_requests_sent->fetch_add(1);
  std::vector<std::uint8_t> empty;
  co_return co_await send_relay_frame(std::move(handle), FRAME_KEYFRAME_REQUEST, std::move(empty),
                                      kKeyframeRequestTooLarge);
}

std::expected<void, std::string> reconnect_video_lanes(const std::optional<std::string>& session_id,
                                                       const std::optional<std::string>& active_session,
                                                       const ReconnectSignalLookup& lookup) {
  const std::optional<std::string>& session = session_id ? session_id : active_session;
  if (!session) return std::unexpected(std::string(kNoActiveSession));
  std::optional<ReconnectSender> signal = lookup ? lookup(*session) : std::nullopt;
  if (!signal || !*signal) return std::unexpected(std::string(kSessionVideoLaneMissing));
  signal->modify([](std::uint64_t& version) { ++version; });
  return {};
}

}  // namespace kavlud
