#include "sessions/viewer_connect.hpp"

#include "account/device_config.hpp"
#include "api/endpoints.hpp"
#include "common/log.hpp"
#include "platform/relay_defaults.hpp"
#include "session_registry/listener_stops.hpp"
#include "sessions/connect_rules.hpp"
#include "sessions/session_status.hpp"
#include "sessions/signaling_upkeep.hpp"
#include "sessions/sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kCannotResume = "The session cannot be resumed.";

// Holds one count of pending_connects for the run.
class PendingConnect {
 public:
  explicit PendingConnect(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;
  ~PendingConnect() { count_.fetch_sub(1); }

 private:
  std::atomic<std::uint64_t>& count_;
};

std::string_view trim_white(std::string_view text) {
  // Unicode white space as far as it reaches the ASCII range, plus the
  // no-break space in UTF-8; a password is never changed inside.
  auto leading = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(t.front());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(t[1]) == 0xA0) return 2;
    return 0;
  };
  auto trailing = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xA0 && static_cast<unsigned char>(t[t.size() - 2]) == 0xC2) return 2;
    return 0;
  };
  while (std::size_t n = leading(text)) text.remove_prefix(n);
  while (std::size_t n = trailing(text)) text.remove_suffix(n);
  return text;
}

struct Authorised {
  records::RemoteSession session;
  std::optional<std::string> pairing_code;  // the six digits the one-time code attempt used
};

asio::awaitable<std::expected<Authorised, std::string>> authorise(const api::ApiClient& client,
                                                                  const std::string& session_id,
                                                                  std::string_view password) {
  const std::string_view trimmed = trim_white(password);
  if (trimmed.empty()) co_return std::unexpected(std::string("Enter a password."));
  std::optional<std::string> remembered;
  if (auto code = validate_one_time_password(trimmed)) {
    api::SessionAuthorization body{*code, std::nullopt};
    auto answer = co_await api::authorize_session(client, session_id, std::move(body));
    if (answer) co_return Authorised{std::move(*answer), *code};
    remembered = answer.error().text();
  }
  if (trimmed.size() >= 4) {
    api::SessionAuthorization body{std::nullopt, std::string(trimmed)};
    auto answer = co_await api::authorize_session(client, session_id, std::move(body));
    if (answer) co_return Authorised{std::move(*answer), std::nullopt};
    if (!remembered) remembered = answer.error().text();
  }
  co_return std::unexpected(remembered.value_or("Incorrect password."));
}

asio::awaitable<bool> viewer_stored(SessionRegistry& registry, const std::string& id) {
  auto viewers = co_await registry.viewer.lock();
  co_return viewers->sessions.contains(id);
}

// What a finished session may have left in the application-wide parts.
asio::awaitable<void> clear_application_leftovers(SessionRegistry& registry) {
  co_await signaling::disconnect_signaling(registry.app.signaling);
  registry.app.relay.public_relay_active.store(false);
  co_await stop_lan_p2p_listeners(registry);
  co_await transport::stop_relay_bridge(registry.app.relay);
}

// The identity of this device as the configuration holds it.
struct LocalDevice {
  std::string id;
  signaling::LocalIdentity identity;
};

asio::awaitable<std::expected<std::pair<LocalDevice, api::ApiClient>, std::string>> local_device(
    app_state::AppState& state) {
  auto config = co_await state.config.lock();
  if (!config->device) co_return std::unexpected(std::string("Device is not registered"));
  LocalDevice device{config->device->id, {config->identity_private_key, config->device->identity_key_version}};
  co_return std::pair{std::move(device), account::build_api_client(*config, state.api_limits)};
}

}  // namespace

asio::awaitable<api::ApiClient> session_api_client(app_state::AppState& state) {
  auto config = co_await state.config.lock();
  co_return account::build_api_client(*config, state.api_limits);
}

// ---- Commands ----

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> request_connect(
    std::shared_ptr<SessionEnvironment> env, std::string target_kavlud_id) {
  auto digits = validate_kavlud_id(target_kavlud_id);
  if (!digits) co_return std::unexpected(digits.error());
  {
    auto viewers = co_await env->state->sessions.viewer.lock();
    if (has_connection_to_target(*viewers, *digits)) co_return std::unexpected(std::string(kDuplicateConnection));
  }
  if (env->refresh_device_record) {
    if (auto refreshed = co_await env->refresh_device_record(); !refreshed) co_return std::unexpected(refreshed.error());
  }
  const api::ApiClient client = co_await session_api_client(*env->state);
  // Request bodies are named locals: GCC 12 destroys a temporary aggregate
  // in a co_await expression twice.
  api::SessionCreateRequest body{*digits};
  auto session = co_await api::request_session(client, std::move(body));
  if (!session) co_return std::unexpected(session.error().text());
  co_return records::to_ordered_json(platform::apply_relay_defaults(env->profile, std::move(*session)));
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_connect_status(
    std::shared_ptr<SessionEnvironment> env, std::string session_id) {
  const api::ApiClient client = co_await session_api_client(*env->state);
  auto session = co_await api::get_session(client, std::move(session_id));
  if (!session) co_return std::unexpected(session.error().text());
  co_return connect_status_json(*session);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> cancel_connect_request(
    std::shared_ptr<SessionEnvironment> env, std::string session_id) {
  const api::ApiClient client = co_await session_api_client(*env->state);
  api::SessionEndRequest body{"cancelled"};
  auto ended = co_await api::delete_session(client, std::move(session_id), std::move(body));
  if (!ended) co_return std::unexpected(ended.error().text());
  co_return nlohmann::json(nullptr);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> connect_to_device(
    std::shared_ptr<SessionEnvironment> env, std::string session_id, std::optional<std::string> remote_password) {
  auto connected = co_await run_viewer_connect(std::move(env), std::move(session_id), std::move(remote_password));
  if (!connected) co_return std::unexpected(connected.error());
  co_return session_role_to_json(connected->session, connected->role);
}

// ---- The connect ----

asio::awaitable<std::expected<records::RemoteSession, std::string>> wait_for_target_confirmation(
    const api::ApiClient& client, std::string session_id, SessionLimits limits, Notifier* news) {
  const auto deadline = std::chrono::steady_clock::now() + limits.confirmation_wait;
  for (;;) {
    // Taken before the read: news that comes while it runs ends the pause.
    const Notifier::Ticket ticket = news != nullptr ? news->ticket() : 0;
    auto session = co_await api::get_session(client, session_id);
    if (!session) co_return std::unexpected(session.error().text());
    const std::string& status = session->status;
    if (is_live_session_status(status)) co_return std::move(*session);
    if (status == "ended" || status == "failed" || status == "rejected") {
      co_return std::unexpected(session_end_message(status, session->end_reason));
    }
    if (status != "pending") co_return std::unexpected(std::string(kCannotResume));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::string("The remote computer has not confirmed the connection yet."));
    }
    if (news == nullptr) {
      co_await sleep_for(limits.confirmation_poll);
    } else {
      (void)co_await (sleep_for(limits.confirmation_poll) || news->wait(ticket));
    }
  }
}

ViewerSessionEntry new_viewer_session_state(const SessionEnvironment& env, const records::RemoteSession& session) {
  if (env.presentation.register_presentation) {
    env.presentation.register_presentation(session.id, is_native_capable_peer(session));
  }
  ViewerSessionEntry entry = prepare_viewer_session_runtime(session);
  if (env.presentation.bind_connection) env.presentation.bind_connection(session.id, entry.bridge_slot);
  entry.key_state->session.rekey_allowed = peer_runs_windows_or_macos(session);
  return entry;
}

void register_viewer_session(ViewerRegistry& viewers, ViewerSessionEntry entry) {
  if (auto found = viewers.sessions.find(entry.session.id); found != viewers.sessions.end()) {
    ViewerSessionEntry old = std::move(found->second);
    viewers.sessions.erase(found);
    entry.key_state = std::move(old.key_state);
    entry.bridge_slot = std::move(old.bridge_slot);
    entry.file_lanes = std::move(old.file_lanes);
    entry.viewer_video_cell = std::move(old.viewer_video_cell);
    entry.video_lane_control = std::move(old.video_lane_control);
    entry.display_state = std::move(old.display_state);
    entry.metrics = std::move(old.metrics);
    entry.peer_kind = std::move(old.peer_kind);
    // Only a replaced connection or bridge stays in `old`, stopped below.
    carry_over_if_absent(entry.signaling, old.signaling);
    carry_over_if_absent(entry.transport, old.transport);
    if (old.signaling) signaling::stop_signaling_task(std::move(*old.signaling));
    if (old.transport) transport::drop_relay_bridge(std::move(*old.transport));
  }
  std::string key = entry.session.id;
  viewers.sessions.emplace(std::move(key), std::move(entry));
}

asio::awaitable<std::expected<void, std::string>> activate_viewer_session(SessionEnvironment& env,
                                                                          std::string session_id) {
  SessionRegistry& registry = env.state->sessions;
  records::RemoteSession record;
  transport::RelayHandle slot;
  {
    auto viewers = co_await registry.viewer.lock();
    auto found = viewers->sessions.find(session_id);
    if (found == viewers->sessions.end()) co_return std::unexpected(std::string("Viewer session not found"));
    record = found->second.session;
    slot = found->second.bridge_slot;
  }
  *(co_await registry.active_session_id.lock()) = session_id;
  *(co_await registry.active_session.lock()) = std::move(record);
  *(co_await registry.active_role.lock()) = std::string(kRoleInitiator);
  {
    auto own = co_await slot->lock.lock();
    std::optional<transport::BridgeSender> copy = slot->sender;
    const transport::RelayHandle& app_slot = registry.app.viewer_bridge_slot();
    auto app_guard = co_await app_slot->lock.lock();
    app_slot->sender = std::move(copy);
  }
  if (env.presentation.set_active_viewer) env.presentation.set_active_viewer(session_id);
  env.remote_view_active->store(true);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<ConnectedSession, std::string>> run_viewer_connect(std::shared_ptr<SessionEnvironment> env,
                                                                                 std::string session_id,
                                                                                 std::optional<std::string> password) {
  SessionRegistry& registry = env->state->sessions;
  auto answer_stored = [&](records::RemoteSession session) -> asio::awaitable<std::expected<ConnectedSession, std::string>> {
    const std::string id = session.id;
    if (auto activated = co_await activate_viewer_session(*env, id); !activated) {
      co_return std::unexpected(activated.error());
    }
    co_return ConnectedSession{std::move(session), std::string(kRoleInitiator)};
  };

  // 1-2: no session starts while an update installs.
  auto update_guard = update::begin_session_start(env->update_lock);
  if (!update_guard) co_return std::unexpected(update_guard.error());
  PendingConnect pending(registry.pending_connects);

  // 3-4.
  if (env->refresh_device_record) {
    if (auto refreshed = co_await env->refresh_device_record(); !refreshed) co_return std::unexpected(refreshed.error());
  }
  auto local = co_await local_device(*env->state);
  if (!local) co_return std::unexpected(local.error());
  const LocalDevice device = std::move(local->first);
  const api::ApiClient client = std::move(local->second);

  // 5.
  auto read = co_await api::get_session(client, session_id);
  if (!read) co_return std::unexpected(read.error().text());
  records::RemoteSession given = std::move(*read);
  if (!is_live_session_status(given.status) && given.status != "pending") {
    co_return std::unexpected(std::string(kCannotResume));
  }

  // 6: connects towards one target device run one after the other.
  std::shared_ptr<AsyncMutex> connect_lock;
  {
    auto viewers = co_await registry.viewer.lock();
    connect_lock = connect_lock_for(*viewers, given.target_device_id);
  }
  AsyncMutex::Guard connect_guard = co_await connect_lock->lock();

  // 7.
  std::optional<records::RemoteSession> stored;
  {
    auto viewers = co_await registry.viewer.lock();
    if (auto duplicate = check_duplicate_connection(*viewers, given)) co_return std::unexpected(*duplicate);
    if (auto found = viewers->sessions.find(session_id); found != viewers->sessions.end()) {
      stored = found->second.session;
    }
  }
  if (stored) co_return co_await answer_stored(std::move(*stored));

  // 8.
  records::RemoteSession taken;
  std::optional<std::string> used_code;
  if (is_live_session_status(given.status)) {
    taken = std::move(given);
  } else if (!password) {
    auto confirmed =
        co_await wait_for_target_confirmation(client, session_id, env->limits, &env->state->service_news);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    taken = std::move(*confirmed);
  } else {
    auto authorised = co_await authorise(client, session_id, *password);
    if (!authorised) co_return std::unexpected(authorised.error());
    used_code = authorised->pairing_code;
    if (authorised->session.status == "pending") {
      auto confirmed =
          co_await wait_for_target_confirmation(client, session_id, env->limits, &env->state->service_news);
      if (!confirmed) co_return std::unexpected(confirmed.error());
      taken = std::move(*confirmed);
    } else {
      taken = std::move(authorised->session);
    }
  }

  // 9-10.
  const records::RemoteSession session = platform::apply_relay_defaults(env->profile, std::move(taken));
  if (co_await viewer_stored(registry, session.id)) co_return co_await answer_stored(session);
  {
    AsyncMutex::Guard setup = co_await registry.session_setup_lock.lock();
    if (co_await viewer_stored(registry, session.id)) {
      setup.unlock();
      co_return co_await answer_stored(session);
    }
    // 11.
    bool any_viewer = false;
    bool any_host = false;
    {
      auto viewers = co_await registry.viewer.lock();
      any_viewer = !viewers->sessions.empty();
    }
    {
      auto hosts = co_await registry.host.lock();
      any_host = !hosts->empty();
    }
    if (!any_viewer && !any_host) co_await clear_application_leftovers(registry);
  }

  // 12: only the new entry's key state is reset and given the pairing code;
  // without a code there is no SAS.
  ViewerSessionEntry entry = new_viewer_session_state(*env, session);
  {
    std::lock_guard lock(entry.key_state->mutex);
    entry.key_state->session.reset_session_crypto(session.id, false);
    entry.key_state->session.rekey_allowed = peer_runs_windows_or_macos(session);
    std::optional<std::string> code = used_code ? used_code : session.pairing_code;
    if (session_requires_sas(session) && code && !code->empty()) entry.key_state->session.set_sas_pairing_code(*code);
  }

  // 13.
  const PeerKind kind = peer_is_native_desktop(session, kRoleInitiator, HandOff::no);
  auto peer_class = std::make_shared<signaling::ParallelTransportSupport>(kind.capable == 1);
  auto keys = signaling::check_session_identity_keys(device.identity, session, kRoleInitiator, peer_class);
  if (!keys) co_return std::unexpected(keys.error());
  entry.peer_kind = keys->peer_class;

  // 14-15.
  log_line("session", "initiator " + session.id + " signaling connect begin");
  signaling::SignalingRequest request;
  request.session = session;
  request.device_id = device.id;
  request.identity = signaling::identity_context(*keys);
  request.key_state = entry.key_state;
  request.metrics = entry.metrics.session;
  request.role = std::string(kRoleInitiator);
  auto opened = co_await bounded_signaling_open(*env, std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  log_line("session", "initiator " + session.id + " signaling connected");
  signaling::SignalingConnection connection = std::move(*opened);

  // 16-18.
  {
    AsyncMutex::Guard setup = co_await registry.session_setup_lock.lock();
    std::optional<std::string> refused;
    bool stored_meanwhile = false;
    {
      auto viewers = co_await registry.viewer.lock();
      if (viewers->sessions.contains(session.id)) {
        stored_meanwhile = true;
      } else if (auto duplicate = check_duplicate_connection(*viewers, session)) {
        refused = *duplicate;
      }
    }
    if (stored_meanwhile) {
      signaling::stop_signaling_task(std::move(connection));
      setup.unlock();
      co_return co_await answer_stored(session);
    }
    if (!refused) {
      auto hosts = co_await registry.host.lock();
      if (!hosts->empty()) refused = "An incoming session is already active.";
    }
    if (!refused) {
      std::optional<std::string> role = *(co_await registry.active_role.lock());
      std::optional<std::string> active = *(co_await registry.active_session_id.lock());
      if (role == kRoleTarget && active) refused = "An incoming session is already active.";
    }
    if (refused) {
      signaling::stop_signaling_task(std::move(connection));
      co_return std::unexpected(*refused);
    }
    entry.signaling = std::move(connection);
    *(co_await registry.active_session_id.lock()) = session.id;
    *(co_await registry.active_session.lock()) = session;
    *(co_await registry.active_role.lock()) = std::string(kRoleInitiator);
    {
      auto viewers = co_await registry.viewer.lock();
      register_viewer_session(*viewers, std::move(entry));
    }
  }
  log_line("session", "initiator " + session.id + " committed");

  // 19.
  if (auto activated = co_await activate_viewer_session(*env, session.id); !activated) {
    co_return std::unexpected(activated.error());
  }
  co_return ConnectedSession{session, std::string(kRoleInitiator)};
}

}  // namespace kavlud::sessions
