#pragma once
// Small steps every part of the host's answer uses: waits on the current
// executor and the events sent to the front end, where a send that fails is
// logged and the session goes on.

#include "acceptance/acceptance.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

namespace kavlud::acceptance {

// Waits `d` on a timer of the current executor.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

// Lets the handlers already queued on the current executor run first.
boost::asio::awaitable<void> yield_once();

// Sends `event` to the main window only.
void emit_main(AcceptanceEnvironment& env, std::string_view event, const nlohmann::json& payload);

// Sends `event` to every window.
void emit_all(AcceptanceEnvironment& env, std::string_view event, const nlohmann::json& payload);

}  // namespace kavlud::acceptance
