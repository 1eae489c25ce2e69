#include "app/supervision_commands.hpp"

#include "app/command_args.hpp"
#include "supervision/reports.hpp"
#include "supervision/teardown.hpp"

namespace kavlud::app {
namespace {

constexpr std::string_view kUnavailable = "Sessions are not available in this process";

std::optional<bool> optional_flag(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

// Arguments in the table's order: sendHangup, sessionId.
boost::asio::awaitable<CommandResult> end_active_session_body(DispatchContext context, DecodedArgs args) {
  if (!context.supervision) co_return std::unexpected(std::string(kUnavailable));
  const std::optional<bool> hangup = optional_flag(args[0]);
  std::optional<std::string> id = optional_text(args[1]);
  co_return co_await supervision::end_active_session(context.supervision, hangup, std::move(id));
}

// sessionId, sendHangup, reason.
boost::asio::awaitable<CommandResult> end_session_body(DispatchContext context, DecodedArgs args) {
  if (!context.supervision) co_return std::unexpected(std::string(kUnavailable));
  std::string id = args[0].get<std::string>();
  const std::optional<bool> hangup = optional_flag(args[1]);
  std::optional<std::string> reason = optional_text(args[2]);
  co_return co_await supervision::end_session(context.supervision, std::move(id), hangup, std::move(reason));
}

// Runs on the GTK thread: only tries the registry locks.
CommandResult get_session_metrics_body(const DispatchContext& context, const DecodedArgs& args) {
  if (!context.supervision) return std::unexpected(std::string(kUnavailable));
  return nlohmann::json(supervision::get_session_metrics(*context.supervision, optional_text(args[0])));
}

// sessionId, protocol, metrics.
boost::asio::awaitable<CommandResult> submit_session_debug_report_body(DispatchContext context, DecodedArgs args) {
  if (!context.supervision) co_return std::unexpected(std::string(kUnavailable));
  std::string id = args[0].get<std::string>();
  nlohmann::json protocol = args[1];
  nlohmann::json metrics = args[2];
  co_return co_await supervision::submit_session_debug_report(context.supervision, std::move(id),
                                                              std::move(protocol), std::move(metrics));
}

boost::asio::awaitable<CommandResult> recover_stale_sessions_cmd_body(DispatchContext context, DecodedArgs) {
  if (!context.supervision) co_return std::unexpected(std::string(kUnavailable));
  auto ended = co_await supervision::recover_stale_sessions_cmd(context.supervision);
  if (!ended) co_return std::unexpected(ended.error());
  co_return nlohmann::json(*ended);
}

}  // namespace

std::map<std::string_view, CommandBody> supervision_command_bodies() {
  return {
      {"end_active_session", {nullptr, end_active_session_body}},
      {"end_session", {nullptr, end_session_body}},
      {"get_session_metrics", {get_session_metrics_body, nullptr}},
      {"recover_stale_sessions_cmd", {nullptr, recover_stale_sessions_cmd_body}},
      {"submit_session_debug_report", {nullptr, submit_session_debug_report_body}},
  };
}

}  // namespace kavlud::app
