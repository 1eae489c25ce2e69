#include "app/supervision_wiring.hpp"

#include "host_capture/host_capture.hpp"
#include "input/capture_area.hpp"

#include <utility>
#include <vector>

namespace kavlud::app {
namespace {

namespace asio = boost::asio;
using Weak = std::weak_ptr<acceptance::AcceptanceEnvironment>;

// The capture and the registry it serves, while both exist.
struct CaptureParts {
  std::shared_ptr<acceptance::AcceptanceEnvironment> env;
  std::shared_ptr<host_capture::HostCapture> capture;
  [[nodiscard]] sessions::SessionRegistry& registry() const { return env->sessions->state->sessions; }
};

std::optional<CaptureParts> capture_parts(const Weak& weak) {
  std::shared_ptr<acceptance::AcceptanceEnvironment> env = weak.lock();
  if (!env || !env->host.capture || !env->sessions || !env->sessions->state) return std::nullopt;
  std::shared_ptr<host_capture::HostCapture> capture = env->host.capture;
  return CaptureParts{std::move(env), std::move(capture)};
}

asio::awaitable<void> stop_capture(Weak weak) {
  if (auto parts = capture_parts(weak)) co_await host_capture::stop_session_capture(parts->capture);
}

asio::awaitable<void> release_capture(Weak weak) {
  if (auto parts = capture_parts(weak)) co_await host_capture::release_host_capture(parts->capture, parts->registry());
}

asio::awaitable<void> collect_transports(Weak weak) {
  if (auto parts = capture_parts(weak)) {
    co_await host_capture::collect_live_transports(parts->capture, parts->registry());
  }
}

void empty_transports(const Weak& weak) {
  auto parts = capture_parts(weak);
  if (!parts) return;
  std::vector<host_capture::LiveTransport> old;
  {
    std::lock_guard lock(parts->capture->live_mutex);
    old = std::exchange(parts->capture->live, {});
  }
}

// The capture's own part of the common teardown's reset (the refresh
// request, the application's wake counter and the relay flag are the
// teardown's): frame-rate level 0, the capture's wake counter 0, display 0,
// and the application-wide display gate without a pending selection.
void reset_signals(const Weak& weak) {
  auto parts = capture_parts(weak);
  if (!parts) return;
  parts->capture->signals->frame_rate_level.store(0);
  parts->capture->signals->wake.reset();
  if (parts->capture->backends.set_selected_display) parts->capture->backends.set_selected_display(0);
  if (parts->registry().app.display_state) parts->registry().app.display_state->reset_display_gate(std::nullopt);
}

// The local teardown's pacing reset: no keyframe request, frame-rate level 0,
// the capture's wake counter 0.
void reset_pacing(const Weak& weak) {
  auto parts = capture_parts(weak);
  if (!parts) return;
  parts->capture->signals->keyframe_requested.store(false);
  parts->capture->signals->frame_rate_level.store(0);
  parts->capture->signals->wake.reset();
}

}  // namespace

void install_capture_teardown_hooks(supervision::TeardownHooks& hooks, Weak host) {
  hooks.stop_session_capture = [host] { return stop_capture(host); };
  hooks.release_host_capture = [host] { return release_capture(host); };
  hooks.collect_live_transports = [host] { return collect_transports(host); };
  hooks.empty_live_transports = [host] { empty_transports(host); };
  hooks.capture_frame_rate_level = [host]() -> std::uint32_t {
    auto parts = capture_parts(host);
    return parts ? parts->capture->signals->frame_rate_level.load() : 0U;
  };
  hooks.reset_capture_signals = [host] { reset_signals(host); };
  hooks.reset_capture_pacing = [host] { reset_pacing(host); };
  hooks.clear_capture_area = [] { input::clear_capture_area(); };
}

void install_session_sleep_inhibitor(acceptance::HostSessionServices& host, supervision::TeardownHooks& hooks,
                                     const std::shared_ptr<power::SleepInhibitors>& inhibitors) {
  if (!inhibitors) return;
  // The host tasks call this in place; the inhibitor's own start is bounded
  // by its start limit.
  host.acquire_sleep_inhibitor = [inhibitors](const std::string& session_id) {
    return inhibitors->acquire_session(session_id);
  };
  hooks.release_session_sleep_inhibitor = [inhibitors](const std::string& session_id) {
    inhibitors->release_session(session_id);
  };
  hooks.release_all_sleep_inhibitors = [inhibitors] { inhibitors->release_all(); };
}

}  // namespace kavlud::app
