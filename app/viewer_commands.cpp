#include "app/viewer_commands.hpp"

#include "app/command_args.hpp"
#include "app/remote_view_wiring.hpp"
#include "app_state/app_state.hpp"
#include "clipboard/clipboard_commands.hpp"
#include "input/injector.hpp"
#include "input/input_commands.hpp"
#include "parallel_transport/parallel_transport.hpp"
#include "remote_view/presentation.hpp"
#include "session_registry/session_lookups.hpp"
#include "viewer_session/commands.hpp"

#include <utility>

namespace kavlud::app {
namespace {

namespace asio = boost::asio;

const remote_view::ViewerPresentation* presentation_of(const DispatchContext& context) {
  if (context.viewer_presentation) return context.viewer_presentation.get();
  if (context.remote_view) return &context.remote_view->presentation;
  return nullptr;
}

const parallel_transport::ParallelSetupRegistry* setups_of(const DispatchContext& context) {
  return context.parallel ? context.parallel->registry.get() : nullptr;
}

// The viewer's input goes on the session's relay handle, and only while the
// presentation bound to that handle admits it (its code overlay is down).
class RegistryInputRoute final : public input::ViewerInputRoute {
 public:
  RegistryInputRoute(sessions::SessionRegistry& registry, const remote_view::ViewerPresentation* presentation)
      : registry_(registry), presentation_(presentation) {}

  asio::awaitable<std::optional<std::string>> active_viewer_session() override {
    co_return *(co_await registry_.active_session_id.lock());
  }

  asio::awaitable<transport::RelayHandle> relay_handle(const std::optional<std::string>& session_id) override {
    handle_ = co_await sessions::resolve_relay_handle(registry_, session_id);
    co_return handle_;
  }

  bool input_allowed(const std::optional<std::string>&) override {
    return presentation_ != nullptr && handle_ && presentation_->is_viewer_input_allowed(handle_);
  }

 private:
  sessions::SessionRegistry& registry_;
  const remote_view::ViewerPresentation* presentation_;
  transport::RelayHandle handle_;
};

class RegistryClipboardRoute final : public clipboard::ClipboardRoute {
 public:
  RegistryClipboardRoute(sessions::SessionRegistry& registry, const parallel_transport::ParallelSetupRegistry* setups)
      : registry_(registry), setups_(setups) {}

  asio::awaitable<std::optional<std::string>> transport_role() override {
    co_return *(co_await registry_.active_role.lock());
  }

  asio::awaitable<transport::RelayHandle> viewer_relay_handle(const std::optional<std::string>& session_id) override {
    co_return co_await sessions::resolve_relay_handle(registry_, session_id);
  }

  asio::awaitable<std::expected<transport::RelayHandle, std::string>> host_session_lanes(
      const std::string& session_id) override {
    auto lanes = co_await sessions::resolve_session_lanes(registry_, setups_, session_id);
    if (!lanes) co_return std::unexpected(std::move(lanes.error()));
    co_return lanes->bridge_slot;
  }

  asio::awaitable<std::vector<transport::RelayHandle>> live_host_lanes() override {
    std::vector<transport::RelayHandle> handles;
    auto hosts = co_await registry_.host.lock();
    for (sessions::SessionLanes& lanes : sessions::collect_host_lanes(*hosts)) handles.push_back(std::move(lanes.bridge_slot));
    co_return handles;
  }

  asio::awaitable<std::expected<transport::RelayHandle, std::string>> shared_host_relay() override {
    auto keys = sessions::lookup_session_keys(registry_, setups_, co_await active_session());
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    co_return registry_.app.host_bridge_slot();
  }

 private:
  asio::awaitable<std::optional<std::string>> active_session() {
    co_return *(co_await registry_.active_session_id.lock());
  }

  sessions::SessionRegistry& registry_;
  const parallel_transport::ParallelSetupRegistry* setups_;
};

asio::awaitable<CommandResult> relay_send_input_body(DispatchContext context, DecodedArgs args) {
  if (!context.state) co_return std::unexpected(std::string(kSessionStateUnavailable));
  RegistryInputRoute route(context.state->sessions, presentation_of(context));
  co_return co_await input::relay_send_input(route, args[0].get<std::string>(), optional_text(args[1]));
}

asio::awaitable<CommandResult> relay_request_keyframe_body(DispatchContext context, DecodedArgs args) {
  if (!context.state) co_return std::unexpected(std::string(kSessionStateUnavailable));
  sessions::SessionRegistry& registry = context.state->sessions;
  const std::optional<std::string> session_id = optional_text(args[0]);
  sessions::MetricsPair metrics = co_await sessions::resolve_session_view_state(registry, session_id);
  transport::RelayHandle handle = co_await sessions::resolve_relay_handle(registry, session_id);
  std::atomic<std::uint64_t>* counter = nullptr;
  if (metrics.viewer) {
    counter = &metrics.viewer->keyframe_requests_sent;
  } else if (metrics.session) {
    counter = &metrics.session->current.keyframe_requests_sent;
  }
  co_return null_or_error(co_await viewer_session::relay_request_keyframe(std::move(handle), counter));
}

asio::awaitable<CommandResult> reconnect_video_lanes_body(DispatchContext context, DecodedArgs args) {
  if (!context.state) co_return std::unexpected(std::string(kSessionStateUnavailable));
  sessions::SessionRegistry& registry = context.state->sessions;
  const std::optional<std::string> session_id = optional_text(args[0]);
  const std::optional<std::string> active = *(co_await registry.active_session_id.lock());
  const std::optional<std::string>& session = session_id ? session_id : active;
  std::optional<transport::ReconnectSender> signal;
  if (session) {
    auto viewers = co_await registry.viewer.lock();
    if (auto found = viewers->sessions.find(*session); found != viewers->sessions.end()) {
      signal = found->second.video_lane_control;
    }
  }
  // The registry lock is released before the signal changes.
  co_return null_or_error(viewer_session::reconnect_video_lanes(
      session_id, active,
      [&signal](const std::string&) -> std::optional<transport::ReconnectSender> { return std::move(signal); }));
}

asio::awaitable<CommandResult> relay_send_clipboard_body(DispatchContext context, DecodedArgs args) {
  if (!context.state) co_return std::unexpected(std::string(kSessionStateUnavailable));
  RegistryClipboardRoute route(context.state->sessions, setups_of(context));
  co_return co_await clipboard::relay_send_clipboard(route, args[0].get<std::string>(), optional_text(args[1]));
}

CommandResult inject_input_body(const DispatchContext& context, const DecodedArgs& args) {
  // Runs on the GTK thread: the host registry is only tried, never waited for.
  sessions::SessionRegistry* registry = context.state ? &context.state->sessions : nullptr;
  input::HostInputLookup lookup = [registry](const std::string& id) -> std::shared_ptr<input::InputSession> {
    if (registry == nullptr) return nullptr;
    auto hosts = registry->host.try_lock();
    if (!hosts) return nullptr;
    const sessions::HostSessionEntry* entry = sessions::find_host_session(**hosts, id);
    return entry != nullptr ? entry->input : nullptr;
  };
  input::InputInjector& injector = context.input_injector ? *context.input_injector : input::input_injector();
  return input::inject_input(injector, lookup, args[0].get_ref<const std::string&>(), optional_text(args[1]));
}

}  // namespace

std::map<std::string_view, CommandBody> viewer_command_bodies() {
  return {
      {"inject_input", {inject_input_body, nullptr}},
      {"reconnect_video_lanes", {nullptr, reconnect_video_lanes_body}},
      {"relay_request_keyframe", {nullptr, relay_request_keyframe_body}},
      {"relay_send_clipboard", {nullptr, relay_send_clipboard_body}},
      {"relay_send_input", {nullptr, relay_send_input_body}},
  };
}

}  // namespace kavlud::app
