#include "app/session_wiring.hpp"

#include "app/host_session_parts.hpp"

#include "acceptance/acceptance.hpp"
#include "file_sessions/file_sessions.hpp"
#include "metrics/session_metrics.hpp"
#include "parallel_sessions/parallel_sessions.hpp"
#include "sessions/viewer_connect.hpp"

#include <string>

namespace kavlud::app {

void install_session_wiring(DispatchContext& dispatch, Runtime& runtime, shell::Shell& shell) {
  if (!dispatch.sessions || !dispatch.acceptance) return;
  sessions::SessionEnvironment& env = *dispatch.sessions;

  // The viewer lanes' file chunks go to the session's transfers.
  env.viewer_transport.file_chunk_handler = [](const std::string& session_id, std::vector<std::uint8_t> payload) {
    file_sessions::session_files().handle_viewer_file_chunk(session_id, payload);
  };
  env.viewer_transport.begin_connection_metrics = [](const sessions::MetricsPair& pair, std::string_view role) {
    if (pair.session) metrics::begin_connection_metrics(*pair.session, std::string(role));
  };

  // The shell outlives every task; the handle does not own it.
  auto events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), &shell);
  std::shared_ptr<const parallel_transport::ParallelContext> context =
      parallel_sessions::make_parallel_context(runtime, std::move(events), dispatch.acceptance, {});
  parallel_sessions::install_parallel_hooks(env, context, dispatch.acceptance);
  // The host side's agreed parallel transport (host_session_parts.cpp).
  install_host_parallel_start(*dispatch.acceptance, context);
  (void)shell.listen("parallel-transport-message", [context](const nlohmann::json& payload) {
    parallel_transport::on_parallel_transport_message(context, payload);
  });
  dispatch.parallel = std::move(context);
}

}  // namespace kavlud::app
