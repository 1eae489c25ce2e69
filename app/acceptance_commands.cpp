#include "app/acceptance_commands.hpp"

#include "acceptance/acceptance.hpp"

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

}  // namespace kavlud::app
