#pragma once
// The command bodies of session establishment: the connect request and its
// status, connect_to_device, the key readiness and the SAS for the page.
// dispatch.cpp registers them in its own block.

#include "app/command_context.hpp"

namespace kavlud::app {


// Sync bodies (GTK thread; they only try locks).
[[nodiscard]] CommandResult is_session_crypto_ready_body(const DispatchContext& context, const DecodedArgs& args);
[[nodiscard]] CommandResult get_session_sas_body(const DispatchContext& context, const DecodedArgs& args);

// Async bodies.
[[nodiscard]] boost::asio::awaitable<CommandResult> request_connect_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> get_connect_status_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> cancel_connect_request_body(DispatchContext context,
                                                                                DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> connect_to_device_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> patch_session_status_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> reconnect_signaling_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> set_session_control_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> start_relay_viewer_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> start_p2p_viewer_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> reconnect_transport_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> stop_relay_body(DispatchContext context, DecodedArgs args);

// Signaling and the parallel transport.
[[nodiscard]] boost::asio::awaitable<CommandResult> send_signaling_message_body(DispatchContext context,
                                                                                DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> get_ice_servers_body(DispatchContext context, DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> is_transport_healthy_body(DispatchContext context,
                                                                              DecodedArgs args);
[[nodiscard]] boost::asio::awaitable<CommandResult> start_parallel_transport_body(DispatchContext context,
                                                                                  DecodedArgs args);

}  // namespace kavlud::app
