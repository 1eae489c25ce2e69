#include "app/session_wiring.hpp"

#include "app/host_session_parts.hpp"
#include "app/remote_view_wiring.hpp"
#include "app/run_agent.hpp"

#include "acceptance/acceptance.hpp"
#include "file_sessions/file_sessions.hpp"
#include "metrics/session_metrics.hpp"
#include "parallel_sessions/parallel_sessions.hpp"
#include "sessions/viewer_connect.hpp"
#include "signaling/signaling_connection.hpp"
#include "video/privacy_mask.hpp"

#include <string>

namespace kavlud::app {

namespace {

// The parallel transport's pictures and connection go to the remote view's
// presentation; its probe frames show blurred under the code overlay.
parallel_sessions::ParallelViewHooks parallel_view_hooks(const std::shared_ptr<RemoteViewParts>& parts) {
  if (!parts) return {};
  std::weak_ptr<RemoteViewCore> weak = parts->core;
  parallel_sessions::ParallelViewHooks hooks;
  hooks.sas_visible = [weak](const std::string& session_id) {
    auto core = weak.lock();
    return core && core->presentation.is_viewer_sas_visible(session_id);
  };
  hooks.present_probe_frame = [weak](const std::string& session_id, const std::string& mode,
                                     const parallel_transport::ProbeFrame& frame, bool screen_locked) {
    if (auto core = weak.lock()) {
      core->presentation.present_parallel_frame(session_id, mode, frame.width, frame.height, frame.pixels,
                                                screen_locked);
    }
  };
  hooks.bind_viewer_connection = [weak](const std::string& session_id, transport::RelayHandle handle) {
    auto core = weak.lock();
    if (!core) return;
    remote_view::ViewHandle view = std::move(handle);
    core->presentation.bind_viewer_connection(session_id, view);
    core->views.bind(session_id, std::move(view));
  };
  hooks.set_screen_locked = [weak](const std::string& session_id, bool locked) {
    if (auto core = weak.lock()) core->presentation.set_viewer_screen_locked(session_id, locked);
  };
  hooks.present_viewer_frame = [weak](const std::string& session_id, parallel_transport::ProbeFrame frame) {
    auto core = weak.lock();
    if (!core) return;
    remote_view::ViewHandle view = core->views.find(session_id);
    if (!view) return;
    core->presentation.present_viewer_frame(view, frame.width, frame.height, std::move(frame.pixels), session_id);
  };
  return hooks;
}

}  // namespace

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
  std::shared_ptr<const parallel_transport::ParallelContext> context = parallel_sessions::make_parallel_context(
      runtime, std::move(events), dispatch.acceptance, parallel_view_hooks(dispatch.remote_view));
  parallel_sessions::install_parallel_hooks(env, context, dispatch.acceptance);
  // The host side's agreed parallel transport (host_session_parts.cpp).
  install_host_parallel_start(*dispatch.acceptance, context);
  (void)shell.listen("parallel-transport-message", [context](const nlohmann::json& payload) {
    parallel_transport::on_parallel_transport_message(context, payload);
  });
  dispatch.parallel = std::move(context);
}

void install_session_signaling(sessions::SessionEnvironment& env, std::shared_ptr<AppEvents> events,
                               Runtime& runtime, const platform::Environment& environment) {
  auto signaling_env = std::make_shared<signaling::SignalingEnvironment>();
  signaling_env->hooks.events = std::move(events);
  signaling_env->hooks.arm_sas_capture_mask = [] { video::arm_sas_capture_mask(); };
  signaling_env->resolve = signaling::system_host_resolver(runtime);
  env.signaling = std::move(signaling_env);
  env.host_handoff = env_switch_set(environment, "KAVLUD_HOST_HANDOFF");
}

}  // namespace kavlud::app
