#pragma once
// The commands of the main window that work on the application state: the
// view, bootstrap and refresh, settings and language, device commands,
// identity rotation and the recent connections; and the helpers the set-up
// shares with them.

#include "app/command_context.hpp"
#include "app_state/app_view.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace kavlud::app {

// The bodies, registered into the dispatcher's table.
[[nodiscard]] const std::map<std::string_view, CommandBody>& app_state_command_bodies();

// The digits '0' to '9' of `text`, in order; every other character dropped.
[[nodiscard]] std::string digits_only(std::string_view text);

// Sends "device-updated" with the view to "main"; dropped when there is none.
void emit_device_updated(const DispatchContext& context, const app_state::AppView& view);

// The full device refresh, one at a time: brings the registration up to
// date (within its time limit), records whether the service answered,
// stores and sends the view it builds, and runs the incoming check while the
// device event stream is down. The view, or the refresh's error when no
// device is registered. A caller that finds a refresh running waits for it
// and answers the view it left.
[[nodiscard]] boost::asio::awaitable<std::expected<app_state::AppView, std::string>> refresh_device_and_incoming(
    const DispatchContext& context);

// The short form a viewer connect runs first: the renewal within its time
// limit and, when it succeeds, the view marked online, stored and sent.
// Neither single-flight nor followed by the incoming check.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> refresh_device_record(
    const DispatchContext& context);

// The view as it stands: the cached one (its error cleared while the
// service answers), else one built from the configuration.
[[nodiscard]] boost::asio::awaitable<app_state::AppView> read_app_view(app_state::AppState& state);

}  // namespace kavlud::app
