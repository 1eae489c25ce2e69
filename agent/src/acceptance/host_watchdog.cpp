// The host session watchdog: one task per host session, a tick every 2 s.

#include "acceptance/host_join.hpp"

#include "common/log.hpp"
#include "parallel_transport/setup.hpp"
#include "session_registry/session_lookups.hpp"
#include "sessions/session_status.hpp"
#include "sessions/signaling_upkeep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cctype>

namespace kavlud::acceptance {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTerminalPrefix = "KAVLUD_SESSION_TERMINAL:";

// Runs `task` for at most `limit`; its result and a time-out are dropped.
template <class T>
asio::awaitable<void> bounded(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
}

bool is_browser_viewer(const records::RemoteSession& session) {
  if (!session.initiator || !session.initiator->platform) return false;
  std::string_view platform = *session.initiator->platform;
  while (!platform.empty() && std::isspace(static_cast<unsigned char>(platform.front())) != 0) platform.remove_prefix(1);
  while (!platform.empty() && std::isspace(static_cast<unsigned char>(platform.back())) != 0) platform.remove_suffix(1);
  if (platform.size() != 3) return false;
  return std::tolower(static_cast<unsigned char>(platform[0])) == 'w' &&
         std::tolower(static_cast<unsigned char>(platform[1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(platform[2])) == 'b';
}

long long whole_seconds_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
}

struct TickView {
  records::RemoteSession session;
  bool signaling_up = false;
  bool transport_live = false;
  bool transport_installed = false;
  bool relay_start_pending = false;
  bool lan_waiting = false;
};

asio::awaitable<std::optional<TickView>> look(sessions::SessionRegistry& registry, const std::string& session_id) {
  auto hosts = co_await registry.host.lock();
  const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
  if (entry == nullptr) co_return std::nullopt;
  TickView view;
  view.session = entry->session;
  view.signaling_up = entry->signaling && entry->signaling->connected && entry->signaling->connected->load();
  view.transport_installed = entry->transport.has_value();
  view.transport_live = entry->transport && sessions::bridge_running(*entry->transport);
  view.relay_start_pending = entry->relay_start_pending;
  view.lan_waiting = !entry->transport && entry->p2p_listener.has_value();
  co_return view;
}

}  // namespace

asio::awaitable<void> supervise_host_session(std::shared_ptr<AcceptanceEnvironment> env, std::string session_id,
                                             bool watch_capture) {
  sessions::SessionRegistry& registry = env->sessions->state->sessions;
  const AcceptanceLimits& limits = env->limits;
  {
    auto hosts = co_await registry.host.lock();
    sessions::HostSessionEntry* entry = sessions::find_session_entry(*hosts, session_id);
    if (entry == nullptr || entry->watchdog_running) co_return;
    entry->watchdog_running = true;
  }
  std::shared_ptr<host_capture::HostCapture> capture = env->host.capture;
  auto frames = [&] { return capture ? capture->published_frames() : 0; };

  bool seen_active = false;
  std::optional<Clock::time_point> link_down_since;
  std::optional<Clock::time_point> no_transport_since;
  std::optional<Clock::time_point> no_frame_since;
  std::uint64_t last_frame_count = frames();
  host_capture::PermissionWait permission;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now();
  for (;;) {
    // Missed ticks are not made up: the next one is a full period later.
    next = std::max(next + limits.watchdog_tick, Clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);

    std::optional<TickView> view = co_await look(registry, session_id);
    if (!view) co_return;
    const records::RemoteSession& session = view->session;
    if (sessions::is_terminal_session_status(session.status)) co_return;
    if (session.status == "active") seen_active = true;

    if (is_browser_viewer(session)) {
      if (view->transport_live) {
        seen_active = true;
        link_down_since.reset();
      } else if (seen_active) {
        if (!link_down_since) link_down_since = Clock::now();
        if (whole_seconds_since(*link_down_since) >= limits.browser_link_loss.count()) {
          if (env->end_host_session) (void)co_await env->end_host_session(session_id);
          co_return;
        }
      }
    }

    if (!view->signaling_up) {
      co_await bounded(sessions::ensure_session_signaling(env->sessions, session, std::string(sessions::kRoleTarget)),
                       limits.signaling_keep_up);
    }

    bool setup_pending = false;
    if (env->host.setups != nullptr) {
      if (parallel_transport::SetupPtr setup = env->host.setups->find(session_id)) {
        setup_pending = !setup->finished.load() && !setup->selected.load();
      }
    }
    const bool healthy = view->transport_live || view->lan_waiting || setup_pending;

    if (healthy) {
      if (!watch_capture) continue;
      no_transport_since.reset();
      if (capture && capture->backends.held_for_mask && capture->backends.held_for_mask()) {
        no_frame_since.reset();
        continue;
      }
      // The user is still answering the desktop's sharing dialog: a restart
      // now would pull the dialog away from under them.
      if (capture && permission.excuses_silence(*capture)) {
        no_frame_since.reset();
        continue;
      }
      if (const std::uint64_t now_count = frames(); now_count != last_frame_count) {
        last_frame_count = now_count;
        no_frame_since.reset();
        continue;
      }
      if (!no_frame_since) {
        no_frame_since = Clock::now();
        continue;
      }
      if (whole_seconds_since(*no_frame_since) < limits.frame_stall.count()) continue;
      no_frame_since.reset();
      log_line("host-supervisor", fmt::format("no published frame for {}s; waking/verifying capture",
                                              limits.frame_stall.count()));
      if (capture) {
        capture->request_keyframe();
        co_await bounded(
            host_capture::start_native_relay_capture_inner(capture, registry, session_id, true, true),
            limits.capture_verify);
      }
      continue;
    }

    if (watch_capture) {
      if (view->relay_start_pending) {
        no_transport_since.reset();
        continue;
      }
      if (!no_transport_since) {
        no_transport_since = Clock::now();
        continue;
      }
      if (whole_seconds_since(*no_transport_since) < limits.transport_grace.count()) continue;
      no_transport_since.reset();
    }

    // Recovery.
    std::string device_id;
    {
      auto config = co_await env->sessions->state->config.lock();
      if (config->device) device_id = config->device->id;
    }
    if (view->relay_start_pending && !view->transport_installed) {
      (void)co_await send_relay_fallback(env, session, device_id);
      continue;
    }
    if (view->transport_installed) {
      auto hosts = co_await registry.host.lock();
      (void)sessions::invalidate_relay_start(*hosts, session_id);
    }
    auto fresh = co_await sessions::check_session_terminal(env->sessions, session_id, std::string(sessions::kRoleTarget));
    if (!fresh) {
      if (fresh.error().starts_with(kTerminalPrefix)) co_return;
      continue;
    }
    co_await bounded(sessions::ensure_session_signaling(env->sessions, *fresh, std::string(sessions::kRoleTarget)),
                     limits.signaling_keep_up);
    if (auto started = co_await begin_host_relay_start(env, session_id); !started) continue;
    if (watch_capture && capture && !permission.excuses_silence(*capture)) {
      auto restarted = co_await host_capture::start_native_relay_capture_inner(capture, registry, session_id, true, true);
      if (!restarted) log_line("host-supervisor", "capture restart failed: " + restarted.error());
    }
    (void)co_await send_relay_fallback(env, *fresh, device_id);
  }
}

}  // namespace kavlud::acceptance
