#pragma once
// The session commands that carry what the people at either end do into a
// running session: the viewer's keyboard and mouse (relay_send_input), its
// keyframe request and video-lane reopening, the clipboard text sent from
// either side (relay_send_clipboard), and the host's own injection of an
// event a page received elsewhere (inject_input). Each resolves its session
// in the registry of the dispatch context's application state.

#include "app/command_context.hpp"

#include <map>
#include <string_view>

namespace kavlud::app {

// Without an application state the commands answer this.
inline constexpr std::string_view kSessionStateUnavailable = "Sessions are not available in this process";

// The bodies, registered in dispatch.cpp.
[[nodiscard]] std::map<std::string_view, CommandBody> viewer_command_bodies();

}  // namespace kavlud::app
