#include "app/acceptance_commands.hpp"

#include "acceptance/acceptance.hpp"
#include "acceptance/host_join.hpp"
#include "acceptance/host_lan.hpp"
#include "host_capture/host_capture.hpp"
#include "input/capture_area.hpp"
#include "session_registry/session_lookups.hpp"
#include "shell/shell.hpp"
#include "supervision/teardown.hpp"
#include "video/capture_start.hpp"
#include "video/privacy_mask.hpp"

#include "app/main_window_position.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <limits>

namespace kavlud::app {
namespace {

constexpr std::string_view kAcceptanceUnavailable = "Sessions are not available in this process";
constexpr std::string_view kSuperseded = "host_transport_superseded";

// The hosted session a capture start was for: the given one, else the
// active one, while the host registry still holds it.
boost::asio::awaitable<std::optional<std::string>> hosted_session(sessions::SessionRegistry& registry,
                                                                  std::optional<std::string> id) {
  if (!id) id = *(co_await registry.active_session_id.lock());
  if (!id) co_return std::nullopt;
  auto hosts = co_await registry.host.lock();
  if (sessions::find_host_session(*hosts, *id) == nullptr) co_return std::nullopt;
  co_return id;
}

// The main window as the mask sees it: its scale and the desktop position of
// its content (the shell's base widget under the page), in physical pixels.
class ShellMaskWindow final : public video::SasMaskWindow {
 public:
  ShellMaskWindow(GtkWindow* window, GtkWidget* content) : window_(window), content_(content) {}

  std::expected<double, std::string> scale_factor() const override {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }

  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> inner_position() const override {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return std::unexpected(std::string("The application window is not shown"));
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int cx = 0, cy = 0;
    if (content_ != nullptr && gtk_widget_get_realized(content_) != FALSE) {
      gtk_widget_translate_coordinates(content_, GTK_WIDGET(window_), 0, 0, &cx, &cy);
    }
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return std::pair<std::int32_t, std::int32_t>{(x + cx) * scale, (y + cy) * scale};
  }

 private:
  GtkWindow* window_;
  GtkWidget* content_;
};

std::int32_t saturate_i32(std::uint32_t value) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

boost::asio::awaitable<CommandResult> accept_pending_session_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance) co_return std::unexpected(std::string(kAcceptanceUnavailable));
  std::string id = args[0].get<std::string>();
  co_return co_await acceptance::accept_pending_session(context.acceptance, std::move(id));
}

boost::asio::awaitable<CommandResult> respond_session_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance) co_return std::unexpected(std::string(kAcceptanceUnavailable));
  // Arguments in the table's order: sessionId, accept.
  std::string id = args[0].get<std::string>();
  const bool accept = args[1].get<bool>();
  co_return co_await acceptance::respond_session(context.acceptance, std::move(id), accept);
}

boost::asio::awaitable<CommandResult> start_relay_host_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance) co_return std::unexpected(std::string(kAcceptanceUnavailable));
  std::string id = args[0].get<std::string>();
  co_return co_await acceptance::run_start_relay_host(context.acceptance, std::move(id));
}

boost::asio::awaitable<CommandResult> start_native_relay_capture_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance || !context.acceptance->host.capture) {
    co_return std::unexpected(std::string(kAcceptanceUnavailable));
  }
  // Arguments in the table's order: preserveDisplay, sessionId, verifyProgress.
  const bool preserve_display = args[0].is_boolean() && args[0].get<bool>();
  std::optional<std::string> id;
  if (args[1].is_string()) id = args[1].get<std::string>();
  const bool verify = args[2].is_boolean() && args[2].get<bool>();
  app_state::AppState& state = *context.acceptance->sessions->state;
  auto& registry = state.sessions;
  auto started = co_await host_capture::start_native_relay_capture_inner(context.acceptance->host.capture, registry,
                                                                         id, preserve_display, verify);
  if (!started) {
    // The hosted session cannot go on without its picture: the service
    // learns why (the viewer reads it from there), before the window ends it.
    if (std::optional<std::string> hosted = co_await hosted_session(registry, id);
        hosted && started.error() != kSuperseded) {
      co_await supervision::report_host_capture_failure(state, *hosted, started.error());
    }
    co_return std::unexpected(started.error());
  }
  co_return nlohmann::json(nullptr);
}

CommandResult set_sas_capture_mask_body(const DispatchContext& context, const DecodedArgs& args) {
  // Arguments in the table's order: visible, x, y, width, height.
  video::SasOverlayArgs overlay;
  overlay.visible = args[0].get<bool>();
  overlay.x = optional_number(args[1]);
  overlay.y = optional_number(args[2]);
  overlay.width = optional_number(args[3]);
  overlay.height = optional_number(args[4]);

  std::optional<ShellMaskWindow> window;
  auto* shell = dynamic_cast<shell::Shell*>(context.windows);
  if (shell != nullptr) {
    if (GtkWindow* top = shell_toplevel(*shell, "main")) window.emplace(top, shell->base_widget("main"));
  }
  const host_capture::HostCapture* capture =
      context.acceptance ? context.acceptance->host.capture.get() : nullptr;
  auto applied = host_capture::set_sas_capture_mask(capture, overlay, window ? &*window : nullptr);
  if (!applied) return std::unexpected(applied.error());
  return nlohmann::json(nullptr);
}

CommandResult set_capture_bounds_body(const DispatchContext&, const DecodedArgs& args) {
  // Arguments in the table's order: width, height, offsetX, offsetY.
  video::CaptureBoundsArgs bounds;
  bounds.width = args[0].get<std::uint32_t>();
  bounds.height = args[1].get<std::uint32_t>();
  bounds.offset_x = args[2].get<std::int32_t>();
  bounds.offset_y = args[3].get<std::int32_t>();
  video::set_capture_bounds(bounds, [](std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y) {
    input::set_capture_area(saturate_i32(width), saturate_i32(height), x, y);
  });
  return nlohmann::json(nullptr);
}

boost::asio::awaitable<CommandResult> start_p2p_listener_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance || context.acceptance->host.runtime == nullptr) {
    co_return std::unexpected(std::string(kAcceptanceUnavailable));
  }
  std::string id = args[0].get<std::string>();
  auto offer = co_await parallel_transport::start_p2p_listener(acceptance::lan_listener_context(context.acceptance),
                                                               std::move(id));
  if (!offer) co_return std::unexpected(offer.error());
  co_return nlohmann::json(*offer);
}

boost::asio::awaitable<CommandResult> stop_p2p_listener_cmd_body(DispatchContext context, DecodedArgs args) {
  if (!context.acceptance || context.acceptance->host.runtime == nullptr) {
    co_return std::unexpected(std::string(kAcceptanceUnavailable));
  }
  std::optional<std::string> id;
  if (args[0].is_string()) id = args[0].get<std::string>();
  co_return co_await parallel_transport::stop_p2p_listener_cmd(acceptance::lan_listener_context(context.acceptance),
                                                               std::move(id));
}

}  // namespace kavlud::app
