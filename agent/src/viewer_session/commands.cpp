#include "viewer_session/commands.hpp"

#include "transport/frame.hpp"

#include <utility>
#include <vector>

namespace kavlud::viewer_session {
namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> relay_request_keyframe(
    transport::RelayHandle handle, std::atomic<std::uint64_t>* keyframe_requests_sent) {
  if (keyframe_requests_sent) keyframe_requests_sent->fetch_add(1);
  std::vector<std::uint8_t> empty;
  co_return co_await transport::send_relay_frame(std::move(handle), transport::FRAME_KEYFRAME_REQUEST, std::move(empty),
                                                 transport::kKeyframeRequestTooLarge);
}

std::expected<void, std::string> reconnect_video_lanes(const std::optional<std::string>& session_id,
                                                       const std::optional<std::string>& active_session,
                                                       const ReconnectSignalLookup& lookup) {
  const std::optional<std::string>& session = session_id ? session_id : active_session;
  if (!session) return std::unexpected(std::string(kNoActiveSession));
  std::optional<transport::ReconnectSender> signal = lookup ? lookup(*session) : std::nullopt;
  if (!signal || !*signal) return std::unexpected(std::string(kSessionVideoLaneMissing));
  signal->modify([](std::uint64_t& version) { ++version; });
  return {};
}

}  // namespace kavlud::viewer_session
