#pragma once
// The commands of the main window that work on the application state: the
// view, bootstrap and refresh, settings and language, device commands,
// identity rotation and the recent connections; and the helpers the set-up
// shares with them.

#include "app/dispatch.hpp"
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

// The shared device refresh: brings the registration up to date, records
// whether the service answered, stores and sends the view it builds. The view,
// or the refresh's error when no device is registered.
[[nodiscard]] boost::asio::awaitable<std::expected<app_state::AppView, std::string>> refresh_device_and_incoming(
    const DispatchContext& context);

}  // namespace kavlud::app
