#pragma once
// The command bodies of session supervision: ending a session, the metrics
// panel's snapshot, the page's debug report and the recovery of stale
// sessions. dispatch.cpp registers them in its own block.

#include "app/command_args.hpp"
#include "app/command_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string_view>

namespace kavlud::app {

// The bodies by command name.
[[nodiscard]] std::map<std::string_view, CommandBody> supervision_command_bodies();

}  // namespace kavlud::app
