#pragma once
// The command bodies with which the host's user answers an incoming
// request. dispatch.cpp registers them in its own block.

#include "app/command_context.hpp"

namespace kavlud::app {

[[nodiscard]] boost::asio::awaitable<CommandResult> accept_pending_session_body(DispatchContext context,
                                                                                DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> respond_session_body(DispatchContext context, DecodedArgs args);
// The host's relay start for the page: {sessionId}.
[[nodiscard]] boost::asio::awaitable<CommandResult> start_relay_host_body(DispatchContext context, DecodedArgs args);
// The host capture start for the page: {preserveDisplay, sessionId, verifyProgress}.
[[nodiscard]] boost::asio::awaitable<CommandResult> start_native_relay_capture_body(DispatchContext context,
                                                                                   DecodedArgs args);

// The host's LAN listener for the page: {sessionId} and {sessionId?}.
[[nodiscard]] boost::asio::awaitable<CommandResult> start_p2p_listener_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> stop_p2p_listener_cmd_body(DispatchContext context,
                                                                             DecodedArgs args);

// The main window's security overlay: {visible, x?, y?, width?, height?} in
// CSS pixels of its content; sets or clears the capture's mask. GTK thread.
[[nodiscard]] CommandResult set_sas_capture_mask_body(const DispatchContext& context, const DecodedArgs& args);
// The capture area input maps the viewer's pointer into:
// {width, height, offsetX, offsetY}.
[[nodiscard]] CommandResult set_capture_bounds_body(const DispatchContext& context, const DecodedArgs& args);

}  // namespace kavlud::app
