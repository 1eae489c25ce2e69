#include "app/acceptance_commands.hpp"

#include "acceptance/acceptance.hpp"
#include "acceptance/host_join.hpp"
#include "acceptance/host_lan.hpp"
#include "host_capture/host_capture.hpp"

namespace kavlud::app {
namespace {

constexpr std::string_view kAcceptanceUnavailable = "Sessions are not available in this process";

}  // namespace

boost::asio::awaitable<CommandResult> accept_pending_session_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance) co_return std::unexpected(std::string(kAcceptanceUnavailable));
  std::string id = args[0].get<std::string>();
  co_return co_await acceptance::accept_pending_session(context.acceptance, std::move(id));
}

boost::asio::awaitable<CommandResult> respond_session_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance) co_return std::unexpected(std::string(kAcceptanceUnavailable));
  // Arguments in the table's order: sessionId, accept.
  std::string id = args[0].get<std::string>();
  const bool accept = args[1].get<bool>();
  co_return co_await acceptance::respond_session(context.acceptance, std::move(id), accept);
}

boost::asio::awaitable<CommandResult> start_relay_host_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance) co_return std::unexpected(std::string(kAcceptanceUnavailable));
  std::string id = args[0].get<std::string>();
  co_return co_await acceptance::run_start_relay_host(context.acceptance, std::move(id));
}

boost::asio::awaitable<CommandResult> start_native_relay_capture_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance || !context.acceptance->host.capture) {
    co_return std::unexpected(std::string(kAcceptanceUnavailable));
  }
  // Arguments in the table's order: preserveDisplay, sessionId, verifyProgress.
  const bool preserve_display = args[0].is_boolean() && args[0].get<bool>();
  std::optional<std::string> id;
  if (args[1].is_string()) id = args[1].get<std::string>();
  const bool verify = args[2].is_boolean() && args[2].get<bool>();
  auto& registry = context.acceptance->sessions->state->sessions;
  auto started = co_await host_capture::start_native_relay_capture_inner(context.acceptance->host.capture, registry,
                                                                         std::move(id), preserve_display, verify);
  if (!started) co_return std::unexpected(started.error());
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<CommandResult> start_p2p_listener_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance || context.acceptance->host.runtime == nullptr) {
    co_return std::unexpected(std::string(kAcceptanceUnavailable));
  }
  std::string id = args[0].get<std::string>();
  auto offer = co_await parallel_transport::start_p2p_listener(acceptance::lan_listener_context(context.acceptance),
                                                               std::move(id));
  if (!offer) co_return std::unexpected(offer.error());
  co_return nlohmann::json(*offer);
}

boost::asio::awaitable<CommandResult> stop_p2p_listener_cmd_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance || context.acceptance->host.runtime == nullptr) {
    co_return std::unexpected(std::string(kAcceptanceUnavailable));
  }
  std::optional<std::string> id;
  if (args[0].is_string()) id = args[0].get<std::string>();
  co_return co_await parallel_transport::stop_p2p_listener_cmd(acceptance::lan_listener_context(context.acceptance),
                                                               std::move(id));
}

}  // namespace kavlud::app
