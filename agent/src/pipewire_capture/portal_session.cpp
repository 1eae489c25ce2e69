#include "pipewire_capture/portal_session.hpp"

#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "pipewire_capture/portal_dbus.hpp"
#include "pipewire_capture/shared_texts.hpp"

namespace kavlud::pipewire_capture {

namespace {

constexpr std::string_view token_prefix = "kavlud_";

std::string format_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The cancel branch of the guarded start-up. Once it has seen the
// first-frame flag it is disarmed for good; until then a true cancel value,
// or a cancel signal whose owner is gone, abandons the session.
class CancelGuard {
 public:
  CancelGuard(WatchReceiver<bool> cancel, PipeWireShared& shared) : cancel_(std::move(cancel)), shared_(shared) {}

  void check() {
    if (disarmed_) return;
    // Looking at the flag on every wake-up, not only when the cancel value
    // changes, keeps a session whose stream already delivered from being
    // torn down by a late cancel.
    if (shared_.frame_seen) {
      disarmed_ = true;
      return;
    }
    if (!cancel_) return;
    const bool closed = cancel_.is_closed();
    if (!first_ && !cancel_.has_changed() && closed == closed_seen_) return;
    first_ = false;
    closed_seen_ = closed;
    const bool value = cancel_.get_and_mark_seen();
    if (value || closed) throw PortalAborted{};
  }

 private:
  WatchReceiver<bool> cancel_;
  PipeWireShared& shared_;
  bool first_ = true;
  bool closed_seen_ = false;
  bool disarmed_ = false;
};

// Whether the process runs in a Flatpak or Snap sandbox, or GTK was told to
// use portals: then the portal knows the application without registering.
bool registration_implied() {
  static const bool implied = [] {
    if (std::filesystem::exists("/.flatpak-info")) return true;
    if (std::getenv("SNAP") != nullptr) return true;
    const char* use_portal = std::getenv("GTK_USE_PORTAL");
    return use_portal != nullptr && std::string_view(use_portal) == "1";
  }();
  return implied;
}

GVariant* empty_options() { return options_to_variant({}); }

std::expected<PortalStreams, std::string> start_portal_streams(PortalBus& bus, const PortalProxy& remote_desktop,
                                                               const PortalProxy& screen_cast,
                                                               const std::string& session,
                                                               const std::optional<std::string>& restore_token) {
  const char* handle = session.c_str();
  {
    const std::string token = make_handle_token(token_prefix);
    auto response = bus.request(remote_desktop.interface, "SelectDevices",
                                g_variant_new("(o@a{sv})", handle,
                                              options_to_variant(select_devices_options(token, restore_token))),
                                token);
    if (!response) return std::unexpected("Could not select RemoteDesktop devices: " + response.error().message);
  }
  std::optional<std::uint32_t> cursor_modes;
  if (screen_cast.version >= 2) {
    auto value = bus.get_property(screen_cast.interface, "AvailableCursorModes");
    if (value && g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) {
      cursor_modes = g_variant_get_uint32(value->get());
    }
  }
  {
    const std::string token = make_handle_token(token_prefix);
    auto response = bus.request(
        screen_cast.interface, "SelectSources",
        g_variant_new("(o@a{sv})", handle,
                      options_to_variant(select_sources_options(token, choose_cursor_mode(cursor_modes)))),
        token);
    if (!response) return std::unexpected("Could not select ScreenCast sources: " + response.error().message);
  }
  StartResult started;
  {
    const std::string token = make_handle_token(token_prefix);
    auto response = bus.request(remote_desktop.interface, "Start",
                                g_variant_new("(os@a{sv})", handle, "", options_to_variant(start_options(token))),
                                token);
    if (!response) return std::unexpected("RemoteDesktop start failed: " + response.error().message);
    if (response->code != 0) {
      return std::unexpected("The user denied remote desktop access: " + describe_response_code(response->code));
    }
    auto result = read_start_result(response->results.get());
    if (!result) return std::unexpected("RemoteDesktop start failed: " + result.error());
    started = std::move(*result);
  }
  if (auto granted = check_granted_devices(started.devices); !granted) return std::unexpected(granted.error());
  if (started.streams.empty()) return std::unexpected(std::string("RemoteDesktop did not return any screen streams"));

  std::vector<UniqueFd> fds;
  auto reply = bus.call(screen_cast.interface, "OpenPipeWireRemote", g_variant_new("(o@a{sv})", handle, empty_options()),
                        G_VARIANT_TYPE("(h)"), std::nullopt, &fds);
  if (!reply) return std::unexpected("Could not open PipeWire remote: " + reply.error().message);
  gint32 index = -1;
  g_variant_get(reply->get(), "(h)", &index);
  if (index < 0 || static_cast<std::size_t>(index) >= fds.size()) {
    return std::unexpected(std::string("Could not open PipeWire remote: the reply carries no descriptor"));
  }
  return PortalStreams{std::move(started.streams), std::move(fds[static_cast<std::size_t>(index)]),
                       std::move(started.restore_token)};
}

class PortalSession {
 public:
  PortalSession(PortalThreadArgs& args, PortalBus& bus, bool& granted) : args_(args), bus_(bus), granted_(granted) {}

  void run() {
    register_app();
    auto remote_desktop = make_portal_proxy(bus_, remote_desktop_interface);
    if (!remote_desktop) return send_error("The RemoteDesktop portal is unavailable: " + remote_desktop.error());
    auto screen_cast = make_portal_proxy(bus_, screen_cast_interface);
    if (!screen_cast) return send_error("The ScreenCast portal is unavailable: " + screen_cast.error());
    remote_desktop_ = *remote_desktop;

    const std::optional<std::string> token = args_.settings.token_store.load();
    auto created = create_session();
    if (!created) return send_error(created.error());
    session_ = std::move(*created);
    auto granted = start_portal_streams(bus_, *remote_desktop, *screen_cast, session_, token);
    if (!granted && token) {
      log_line(log_area, fmt::format("restore failed ({}); clearing token and retrying", granted.error()));
      args_.settings.token_store.save(std::nullopt);
      created = create_session();
      if (!created) return send_error(created.error());
      session_ = std::move(*created);
      granted = start_portal_streams(bus_, *remote_desktop, *screen_cast, session_, std::nullopt);
    }
    if (!granted) return send_error(granted.error());

    streams_ = std::move(granted->streams);
    UniqueFd pipewire_fd = std::move(granted->pipewire_fd);
    if (granted->restore_token) {
      args_.settings.token_store.save(granted->restore_token);
    } else {
      log_line(log_area,
               "portal did not return a restore token (check \"Remember\" in the picker, or portal version < 4)");
    }
    if (!streams_.empty()) {
      initial_node_ = args_.display_index < streams_.size() ? streams_[args_.display_index].node_id
                                                            : streams_.front().node_id;
    }
    log_line(log_area, fmt::format("RemoteDesktop session live (stream node {}); initializing EIS input", initial_node_));

    if (auto fatal = set_up_input(); fatal) {
      return send_error("EIS received a RemoteDesktop session but failed to start: " + *fatal);
    }
    PortalStartupMessage grant = PortalGrant{streams_, std::move(pipewire_fd)};
    if (args_.startup.try_send(std::move(grant)) != SendStatus::sent) return;  // the starter is gone
    granted_ = true;
    input_loop();
  }

 private:
  void send_error(std::string text) { (void)args_.startup.try_send(PortalStartupMessage(std::move(text))); }

  void register_app() {
    const std::string& id = args_.settings.app_id;
    if (auto valid = validate_app_id(id); !valid) {
      log_line(log_area, fmt::format("invalid portal app id: {}", valid.error()));
      return;
    }
    if (!registration_implied()) {
      auto registry = make_portal_proxy(bus_, registry_interface);
      std::expected<void, std::string> registered;
      if (!registry) {
        registered = std::unexpected(registry.error());
      } else if (auto reply = bus_.call(registry_interface, "Register",
                                        g_variant_new("(s@a{sv})", id.c_str(), empty_options()), nullptr);
                 !reply) {
        registered = std::unexpected(reply.error().message);
      }
      if (!registered) {
        log_line(log_area, fmt::format("register_host_app({}): {}", id, registered.error()));
        return;
      }
    }
    log_line(log_area, fmt::format("registered host app id {}", id));
  }

  std::expected<std::string, std::string> create_session() {
    const std::string token = make_handle_token(token_prefix);
    const std::string session_token = make_handle_token(token_prefix);
    auto response = bus_.request(remote_desktop_interface, "CreateSession",
                                 g_variant_new("(@a{sv})", options_to_variant(create_session_options(token, session_token))),
                                 token);
    auto fail = [](const std::string& why) {
      return std::unexpected("Could not create a RemoteDesktop session: " + why);
    };
    if (!response) return fail(response.error().message);
    if (response->code != 0) return fail(describe_response_code(response->code));
    const VariantPtr handle{g_variant_lookup_value(response->results.get(), "session_handle", nullptr)};
    if (!handle || !g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
        !g_variant_is_object_path(g_variant_get_string(handle.get(), nullptr))) {
      return fail("the answer has no valid \"session_handle\"");
    }
    return std::string(g_variant_get_string(handle.get(), nullptr));
  }

  // EIS when the portal offers it, else Notify*. Returns the fatal failure
  // text, if any.
  std::optional<std::string> set_up_input() {
    std::string unavailable;
    if (!args_.settings.eis) {
      unavailable = "no EIS client in this build";
    } else if (remote_desktop_.version < 2) {
      unavailable = fmt::format("RemoteDesktop version {} has no ConnectToEIS", remote_desktop_.version);
    } else {
      std::vector<UniqueFd> fds;
      auto reply = bus_.call(remote_desktop_interface, "ConnectToEIS",
                             g_variant_new("(o@a{sv})", session_.c_str(), empty_options()), G_VARIANT_TYPE("(h)"),
                             PortalBus::Clock::now() + args_.settings.timeouts.connect_to_eis, &fds);
      if (!reply && reply.error().timed_out) return std::string("ConnectToEIS did not respond within 3s");
      if (!reply) {
        unavailable = reply.error().message;
      } else {
        gint32 index = -1;
        g_variant_get(reply->get(), "(h)", &index);
        if (index < 0 || static_cast<std::size_t>(index) >= fds.size()) {
          unavailable = "the reply carries no descriptor";
        } else {
          auto started = args_.settings.eis->start(std::move(fds[static_cast<std::size_t>(index)]),
                                                   args_.settings.timeouts.eis_setup);
          if (!started) {
            if (started.error().timed_out) return std::string("EIS did not provide input devices within 6s");
            return started.error().message;
          }
          eis_ = std::move(*started);
          log_line(log_area, fmt::format("EIS input live (absolute pointer: {}, layout-independent text: {})",
                                         bool_text(eis_->has_absolute_pointer()), bool_text(eis_->has_text())));
          return std::nullopt;
        }
      }
    }
    log_line(log_area, fmt::format("EIS unavailable, using portal Notify*: ConnectToEIS is unavailable: {}", unavailable));
    return std::nullopt;
  }

  void input_loop() {
    for (;;) {
      if (args_.shared->stop_requested) break;
      auto action = args_.input.receive_blocking_for(args_.settings.timeouts.input_poll);
      // The cancel branch is polled here too until it is disarmed.
      bus_.poll();
      if (!action) {
        if (action.error() == ReceiveError::closed) break;
        continue;
      }
      if (streams_.empty()) continue;
      std::uint32_t node = args_.shared->current_node;
      if (node == 0) node = initial_node_;
      const PortalStream* target = &streams_.front();
      for (const PortalStream& stream : streams_) {
        if (stream.node_id == node) {
          target = &stream;
          break;
        }
      }
      dispatch(*action, *target);
    }
    log_line(log_area, "closing RemoteDesktop session");
  }

  // One Notify* call; false when it failed (and was logged, unless quiet).
  // Once a stop is asked for, the portal gets a last while to answer; then
  // the call is given up, so the session closes even when it never does.
  bool notify(const char* method, GVariant* parameters, bool quiet = false) {
    auto reply = bus_.call(remote_desktop_interface, method, parameters, nullptr, std::nullopt, nullptr,
                           [this] { return stop_grace_over(); });
    if (!reply && !quiet) log_line(log_area, fmt::format("portal input failed: {}", reply.error().message));
    return reply.has_value();
  }
  bool stop_grace_over() {
    if (!args_.shared->stop_requested) return false;
    const auto now = PortalBus::Clock::now();
    if (!stop_seen_) stop_seen_ = now;
    return now - *stop_seen_ >= args_.settings.timeouts.notify_after_stop;
  }
  GVariant* notify_args(const char* format, auto... values) {
    return g_variant_new(format, session_.c_str(), empty_options(), values...);
  }

  void report_eis(const PortalInputAction& action, const std::expected<EisDelivery, std::string>& outcome) {
    if (!outcome) {
      log_line(log_area, fmt::format("EIS input failed for {}: {}", describe_input_action(action), outcome.error()));
    } else if (*outcome == EisDelivery::no_device) {
      log_line(log_area, fmt::format("EIS device unavailable for {}", describe_input_action(action)));
    }
  }

  void dispatch(const PortalInputAction& action, const PortalStream& target) {
    if (eis_) return dispatch_eis(action, target);
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Motion>) {
            const double w = target.width == 0 ? 0.0 : static_cast<double>(target.width - 1);
            const double h = target.height == 0 ? 0.0 : static_cast<double>(target.height - 1);
            notify("NotifyPointerMotionAbsolute",
                   notify_args("(o@a{sv}udd)", target.node_id, std::clamp(a.x, 0.0, 1.0) * w,
                               std::clamp(a.y, 0.0, 1.0) * h));
          } else if constexpr (std::is_same_v<A, Button>) {
            if (notify("NotifyPointerButton", notify_args("(o@a{sv}iu)", static_cast<gint32>(a.button),
                                                          a.pressed ? 1u : 0u)) &&
                (a.button == 275 || a.button == 276)) {
              if (a.pressed) {
                held_.insert(a.button);
              } else {
                held_.erase(a.button);
              }
            }
          } else if constexpr (std::is_same_v<A, Scroll>) {
            bool ok = true;
            if (a.steps_x != 0) ok = notify("NotifyPointerAxisDiscrete", notify_args("(o@a{sv}ui)", 1u, a.steps_x));
            if (ok && a.steps_y != 0) notify("NotifyPointerAxisDiscrete", notify_args("(o@a{sv}ui)", 0u, a.steps_y));
          } else if constexpr (std::is_same_v<A, Keycode>) {
            notify("NotifyKeyboardKeycode",
                   notify_args("(o@a{sv}iu)", static_cast<gint32>(a.code), a.pressed ? 1u : 0u));
          } else if constexpr (std::is_same_v<A, Printable> || std::is_same_v<A, Keysym>) {
            notify("NotifyKeyboardKeysym", notify_args("(o@a{sv}iu)", static_cast<gint32>(a.sym), a.pressed ? 1u : 0u));
          } else {
            for (const std::uint32_t button : {272u, 274u, 273u}) {
              notify("NotifyPointerButton", notify_args("(o@a{sv}iu)", static_cast<gint32>(button), 0u), true);
            }
            const std::set<std::uint32_t> held = std::exchange(held_, {});
            for (const std::uint32_t button : held) {
              notify("NotifyPointerButton", notify_args("(o@a{sv}iu)", static_cast<gint32>(button), 0u), true);
            }
            for (const std::uint32_t key : {42u, 54u, 29u, 97u, 56u, 100u, 125u, 126u}) {
              notify("NotifyKeyboardKeycode", notify_args("(o@a{sv}iu)", static_cast<gint32>(key), 0u), true);
            }
          }
        },
        action);
  }

  void dispatch_eis(const PortalInputAction& action, const PortalStream& target) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Motion>) {
            report_eis(action, eis_->pointer_absolute(a.x, a.y, target.mapping_id));
          } else if constexpr (std::is_same_v<A, Button>) {
            report_eis(action, eis_->button(a.button, a.pressed));
          } else if constexpr (std::is_same_v<A, Scroll>) {
            report_eis(action, eis_->scroll(a.steps_x, a.steps_y));
          } else if constexpr (std::is_same_v<A, Keycode>) {
            report_eis(action, eis_->key(a.code, a.pressed));
          } else if constexpr (std::is_same_v<A, Printable>) {
            auto outcome = eis_->key(a.code, a.pressed);
            if (outcome && *outcome == EisDelivery::no_device) outcome = eis_->type_text(a.sym, a.pressed);
            report_eis(action, outcome);
          } else if constexpr (std::is_same_v<A, Keysym>) {
            report_eis(action, eis_->type_text(a.sym, a.pressed));
          } else {
            report_eis(action, eis_->release_buttons());
          }
        },
        action);
  }

  PortalThreadArgs& args_;
  PortalBus& bus_;
  bool& granted_;
  PortalProxy remote_desktop_;
  std::string session_;
  std::vector<PortalStream> streams_;
  std::uint32_t initial_node_ = 0;
  std::unique_ptr<EisInput> eis_;
  std::set<std::uint32_t> held_;
  std::optional<PortalBus::Clock::time_point> stop_seen_;  // when an input call first saw the stop flag
};

}  // namespace

std::string describe_input_action(const PortalInputAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Motion>) {
          return fmt::format("Motion {{ x: {}, y: {} }}", format_float(a.x), format_float(a.y));
        } else if constexpr (std::is_same_v<A, Button>) {
          return fmt::format("Button {{ button: {}, pressed: {} }}", a.button, bool_text(a.pressed));
        } else if constexpr (std::is_same_v<A, Scroll>) {
          return fmt::format("Scroll {{ steps_x: {}, steps_y: {} }}", a.steps_x, a.steps_y);
        } else if constexpr (std::is_same_v<A, Keycode>) {
          return fmt::format("Keycode {{ code: {}, pressed: {} }}", a.code, bool_text(a.pressed));
        } else if constexpr (std::is_same_v<A, Printable>) {
          return fmt::format("Printable {{ code: {}, sym: {}, pressed: {} }}", a.code, a.sym, bool_text(a.pressed));
        } else if constexpr (std::is_same_v<A, Keysym>) {
          return fmt::format("Keysym {{ sym: {}, pressed: {} }}", a.sym, bool_text(a.pressed));
        } else {
          return "ReleaseAll";
        }
      },
      action);
}

std::expected<void, std::string> validate_app_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("the identifier is empty"));
  if (id.size() > 255) return std::unexpected(std::string("the identifier is longer than 255 bytes"));
  std::size_t elements = 0;
  std::size_t start = 0;
  while (start <= id.size()) {
    const std::size_t end = std::min(id.find('.', start), id.size());
    const std::string_view element = id.substr(start, end - start);
    if (element.empty()) return std::unexpected(std::string("the identifier has an empty element"));
    if (element.front() >= '0' && element.front() <= '9') {
      return std::unexpected(fmt::format("the element \"{}\" starts with a digit", element));
    }
    for (const char c : element) {
      if (!g_ascii_isalnum(c) && c != '_' && c != '-') {
        return std::unexpected(fmt::format("the element \"{}\" holds a character outside A-Z, a-z, 0-9, _ and -", element));
      }
    }
    ++elements;
    start = end + 1;
  }
  if (elements < 2) return std::unexpected(std::string("the identifier needs at least two elements"));
  return {};
}

void run_pipewire_capture_runtime(PortalThreadArgs args) {
  // The thread's single-threaded runtime: its own main context, so portal
  // replies and signals are dispatched here and nowhere else.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    CancelGuard guard(args.cancel, *args.shared);
    bool granted = false;
    // A starter that gave up waiting (its time limit passed) requests a
    // stop and joins this thread: until the grant, that ends the start-up
    // too, or a portal that never answers would keep the starter waiting.
    auto check = [&guard, &granted, &args] {
      guard.check();
      if (!granted && args.shared->stop_requested) throw PortalAborted{};
    };
    try {
      check();
      auto bus = PortalBus::connect(context, check, args.settings.timeouts.cancel_poll);
      if (!bus) {
        (void)args.startup.try_send(PortalStartupMessage("The RemoteDesktop portal is unavailable: " + bus.error()));
      } else {
        PortalSession session(args, **bus, granted);
        session.run();
      }
    } catch (const PortalAborted&) {
      // The session was dropped where it stood by the unwinding above.
      request_pipewire_stop(*args.shared);
      (void)args.startup.try_send(PortalStartupMessage(std::string(canceled_text)));
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace kavlud::pipewire_capture
