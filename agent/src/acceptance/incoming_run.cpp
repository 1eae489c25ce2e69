#include "acceptance/incoming_run.hpp"

#include "acceptance/run_support.hpp"
#include "account/device_config.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "kavlud/core/text/utf8.hpp"
#include "platform/relay_defaults.hpp"
#include "session_registry/session_registry.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::acceptance {
namespace {

namespace asio = boost::asio;

// While this device views another one the incoming check does nothing.
asio::awaitable<bool> viewing(sessions::SessionRegistry& registry) {
  {
    auto viewers = co_await registry.viewer.lock();
    if (!viewers->sessions.empty()) co_return true;
  }
  std::optional<std::string> role;
  {
    auto held = co_await registry.active_role.lock();
    role = *held;
  }
  if (role != "initiator") co_return false;
  auto id = co_await registry.active_session_id.lock();
  co_return id->has_value();
}

// The service client when this device is registered.
asio::awaitable<std::optional<api::ApiClient>> registered_client(app_state::AppState& state) {
  auto config = co_await state.config.lock();
  if (!config->token || core::trim_white_space(*config->token).empty() || !config->device) co_return std::nullopt;
  co_return account::build_api_client(*config, state.api_limits);
}

// The control permission of running host sessions as the service has it:
// a changed permission is stored and every held key and button released.
asio::awaitable<void> sync_control(AcceptanceEnvironment& env, const std::vector<records::RemoteSession>& incoming) {
  auto& registry = env.sessions->state->sessions;
  for (const auto& session : incoming) {
    bool changed = false;
    {
      auto hosts = co_await registry.host.lock();
      auto* entry = sessions::find_session_entry(*hosts, session.id);
      if (entry == nullptr || !entry->can_control || entry->can_control->load() == session.can_control) continue;
      entry->can_control->store(session.can_control);
      if (env.sessions->release_all_inputs) env.sessions->release_all_inputs(entry->input.get(), session.can_control);
      entry->session.can_control = session.can_control;
      changed = true;
    }
    if (!changed) continue;
    auto active = co_await registry.active_session.lock();
    if (*active && (*active)->id == session.id) (*active)->can_control = session.can_control;
  }
}

asio::awaitable<IncomingFacts> facts_of(AcceptanceEnvironment& env, const records::IncomingSessionResponse& response,
                                        const records::RemoteSession& session) {
  auto& registry = env.sessions->state->sessions;
  IncomingFacts facts;
  {
    auto hosts = co_await registry.host.lock();
    if (const auto* entry = sessions::find_host_session(*hosts, session.id)) {
      facts.held = true;
      facts.superseded = entry->superseded;
    }
  }
  {
    auto active = co_await registry.active_session_id.lock();
    facts.active = *active == session.id;
  }
  facts.status = session.status;
  facts.accepted_before = co_await env.accepted->accepted_before(session);
  facts.unattended_hash = unattended_hash_for(response, session);
  co_return facts;
}

// Joins a session that is live at the service but not held here; a failed
// commit is left for the next run.
asio::awaitable<void> rejoin(AcceptanceEnvironment& env, const records::RemoteSession& session) {
  emit_main(env, "incoming-session-cleared", incoming_cleared_event(session.id));
  auto join = co_await env.sessions->state->sessions.host_join_lock.lock();
  if (co_await host_holds(env.sessions->state->sessions, session.id)) co_return;
  if (!env.commit_target_session) co_return;
  auto committed = co_await env.commit_target_session(session);
  if (!committed) co_return;
  if (!env.emit_target_session_ready) co_return;
  if (auto ready = co_await env.emit_target_session_ready(session); !ready) {
    log_line("session", "rejoined target " + session.id + " could not be reported ready: " + ready.error());
  }
}

void serve_wakes(IncomingRunEnvironment& env, const asio::any_io_executor& executor,
                 std::vector<records::WakeRequest> requests) {
  if (requests.empty()) return;
  auto capped = capped_wake_requests(std::move(requests));
  // The memory of served requests lives as long as the task that uses it.
  std::shared_ptr<wake_on_lan::RecentWakeRequests> recent = env.recent_wakes;
  if (!recent) recent = std::shared_ptr<wake_on_lan::RecentWakeRequests>(std::shared_ptr<void>(),
                                                                         &wake_on_lan::recent_wake_requests());
  auto task = [](std::vector<records::WakeRequest> list, std::shared_ptr<wake_on_lan::RecentWakeRequests> memory,
                 wake_on_lan::WakeSendOptions options) -> asio::awaitable<void> {
    co_await wake_on_lan::serve_wake_requests(std::move(list), *memory, options);
  };
  spawn(executor, "kavlud-agent", task(std::move(capped), std::move(recent), env.wake));
}

}  // namespace

std::vector<records::WakeRequest> capped_wake_requests(std::vector<records::WakeRequest> requests) {
  if (requests.size() > kMaxWakeRequestsPerPoll) {
    log_line("agent", "serving " + std::to_string(kMaxWakeRequestsPerPoll) + " of " +
                                 std::to_string(requests.size()) + " wake requests of one poll");
    requests.resize(kMaxWakeRequestsPerPoll);
  }
  for (auto& request : requests) {
    if (request.mac_addresses.size() > wake_on_lan::kMaxReportedMacs) {
      request.mac_addresses.resize(wake_on_lan::kMaxReportedMacs);
    }
  }
  return requests;
}

asio::awaitable<void> handle_incoming_sessions(std::shared_ptr<IncomingRunEnvironment> env) {
  AcceptanceEnvironment& accept = *env->acceptance;
  app_state::AppState& state = *accept.sessions->state;
  auto& registry = state.sessions;

  // 1. Registered devices only.
  std::optional<api::ApiClient> client = co_await registered_client(state);
  if (!client) co_return;

  // 2. Local sessions in line with the service.
  if (env->reconcile_local_sessions) co_await env->reconcile_local_sessions(*client);

  // 3. Nothing while this device is a viewer.
  if (co_await viewing(registry)) co_return;

  std::optional<records::IncomingSessionResponse> response;
  std::vector<records::RemoteSession> incoming;
  {
    // 4. The poll, and everything up to the control sync, under the record
    // lock.
    auto record = co_await registry.session_record_lock.lock();
    auto polled = co_await api::poll_incoming_sessions(*client);
    if (!polled) {
      state.incoming_attention.store(true);
      co_return;
    }
    response = std::move(*polled);
    incoming = incoming_list(*response);
    state.incoming_attention.store(!incoming.empty());

    // 5. Wake requests in a task of their own, so nothing here waits on them.
    serve_wakes(*env, co_await asio::this_coro::executor, std::move(response->wake_requests));

    // 6. The viewer guard again.
    if (co_await viewing(registry)) co_return;

    // 7. The list, with the relay defaults.
    for (auto& session : incoming) session = platform::apply_relay_defaults(accept.sessions->profile, std::move(session));
    if (incoming.empty()) {
      record.unlock();
      bool hosts_empty = false;
      {
        auto hosts = co_await registry.host.lock();
        hosts_empty = hosts->empty();
      }
      bool no_active = false;
      {
        auto active = co_await registry.active_session_id.lock();
        no_active = !active->has_value();
      }
      if (hosts_empty && no_active) emit_main(accept, "incoming-session-cleared", nlohmann::json(nullptr));
      co_return;
    }

    // 8. Control permission.
    co_await sync_control(accept, incoming);
  }

  // 9. Each session, by the first rule that applies.
  for (const auto& session : incoming) {
    const IncomingFacts facts = co_await facts_of(accept, *response, session);
    switch (decide_incoming(facts)) {
      case IncomingAction::nothing:
        break;
      case IncomingAction::announce_brokered:
        emit_main(accept, "brokered-host-session", nlohmann::json(brokered_host_session_event(session)));
        break;
      case IncomingAction::rejoin:
        co_await rejoin(accept, session);
        break;
      case IncomingAction::prompt:
        emit_main(accept, "incoming-session", nlohmann::json(incoming_session_event(session, response->pairing_code)));
        if (env->show_main_window) env->show_main_window();
        break;
      case IncomingAction::accept_unattended:
        co_await accept_unattended(env->acceptance, session, *facts.unattended_hash);
        break;
    }
  }
}

}  // namespace kavlud::acceptance
