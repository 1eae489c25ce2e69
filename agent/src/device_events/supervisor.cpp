#include "device_events/supervisor.hpp"

#include "common/runtime.hpp"
#include "platform/platform_profile.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlud::device_events {

namespace asio = boost::asio;

namespace {

// The executor below a task's strand, so that the stream task gets a strand
// of its own instead of sharing the supervisor's.
asio::any_io_executor underlying(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Notifies the state's service news at every notice, until the last sender
// of the notices is gone.
asio::awaitable<void> pass_news_on(NoticeReceiver notices, std::weak_ptr<app_state::AppState> state) {
  while (co_await notices.changed()) {
    auto held = state.lock();
    if (!held) co_return;
    held->service_news.notify_all();
  }
}

}  // namespace

std::optional<DeviceEventTarget> wanted_target(const config::AppConfig& config) {
  if (!config.token || config.token->empty() || !config.device || config.device->id.empty()) return std::nullopt;
  return DeviceEventTarget{platform::resolve_api_base_url(config.api_url), *config.token, config.device->id};
}

asio::awaitable<void> supervise_device_events(std::shared_ptr<app_state::AppState> state, IncomingSessionCheck check,
                                              DeviceEventOptions options) {
  const asio::any_io_executor executor = underlying(co_await asio::this_coro::executor);
  auto [notice_sender, notices] = make_watch<std::uint64_t>(0);
  // Every notice reaches the state's waiters at once, whatever the checks
  // below are doing or skip.
  spawn(executor, "kavlud-agent", pass_news_on(notice_sender.subscribe(), state));
  const std::shared_ptr<std::atomic<bool>> connected(state, &state->device_events_connected);
  std::atomic<bool>& attention = state->incoming_attention;
  std::optional<DeviceEventTarget> current;
  TaskHandle stream;
  bool restart = true;
  asio::steady_timer timer(executor);

  for (;;) {
    std::optional<DeviceEventTarget> wanted;
    {
      auto config = co_await state->config.lock();
      wanted = wanted_target(*config);
    }

    if (wanted != current) {
      if (!stream.is_finished()) {
        stream.abort();
        co_await stream.join();
      }
      stream = TaskHandle();
      connected->store(false);
      attention.store(false);
      restart = true;
      current = std::move(wanted);
      if (current)
        stream = spawn_task(executor, "kavlud-agent",
                            run_device_event_stream(*current, connected, notice_sender, options));
    }

    if (restart) {
      restart = false;
      // Notices sent before this point are absorbed.
      (void)notices.get_and_mark_seen();
    } else {
      const bool calm = connected->load() && !attention.load();
      timer.expires_after(calm ? options.limits.check_period_live : options.limits.check_period_idle);
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (notices.changed() || timer.async_wait(asio::use_awaitable));
    }

    // While this device views another one, nothing is checked.
    bool viewing = false;
    {
      auto role = co_await state->sessions.active_role.lock();
      viewing = *role == std::optional<std::string>("initiator");
    }
    if (viewing) {
      auto id = co_await state->sessions.active_session_id.lock();
      if (id->has_value()) continue;
    }

    bool registered = false;
    {
      auto config = co_await state->config.lock();
      registered = config->token && !blank(*config->token) && config->device.has_value();
    }
    if (!registered) continue;

    if (check) co_await check();
  }
}

}  // namespace kavlud::device_events
