#pragma once
// The viewer's relay commands of the front end: the keyframe request and the
// reopening of a session's video lanes.

#include "transport/bridge_queue.hpp"
#include "transport/lane_tasks.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::viewer_session {

// The viewer session's keyframe counter ("keyframe_requests_sent"), raised
// before the request is tried; then a type-4 frame on the handle.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> relay_request_keyframe(
    transport::RelayHandle handle, std::atomic<std::uint64_t>* keyframe_requests_sent);

// Finds the viewer session's reconnect signal: another sender of it, or none.
using ReconnectSignalLookup = std::function<std::optional<transport::ReconnectSender>(const std::string& session)>;

inline constexpr std::string_view kNoActiveSession = "No active session";
inline constexpr std::string_view kSessionVideoLaneMissing = "Session video lane is missing";

// Changes the session's video-lane reconnect signal once; every viewer video
// lane of the session reopens. The control lane is not touched.
[[nodiscard]] std::expected<void, std::string> reconnect_video_lanes(const std::optional<std::string>& session_id,
                                                                     const std::optional<std::string>& active_session,
                                                                     const ReconnectSignalLookup& lookup);

}  // namespace kavlud::viewer_session
