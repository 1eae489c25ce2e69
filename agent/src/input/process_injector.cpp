// The process-wide injector and its Wayland side: the portal session that
// Wayland capture retains.

#include "input/injector.hpp"
#include "input/x11_injection.hpp"
#include "pipewire_capture/pipewire_capture.hpp"
#include "platform/display_server.hpp"

namespace kavlud::input {

namespace {

class RetainedPortalInput final : public PortalInput {
 public:
  bool is_available() override {
    pipewire_capture::PipeWireCaptureService* service = pipewire_capture::pipewire_capture_service();
    return service != nullptr && service->portal_input_available();
  }
  bool send(const pipewire_capture::PortalInputAction& action) override {
    pipewire_capture::PipeWireCaptureService* service = pipewire_capture::pipewire_capture_service();
    return service != nullptr && service->send_portal_input(action);
  }
};

}  // namespace

InputInjector& input_injector() {
  static InputInjector injector(InputBackends{
      .is_wayland = [] { return platform::is_wayland_session(); },
      .open_x11 = [] { return open_xdo_injection(); },
      .portal = std::make_shared<RetainedPortalInput>(),
      .capture_area = nullptr,
  });
  return injector;
}

std::expected<bool, std::string> dispatch_input_event(std::string_view text, InputSession* session) {
  return input_injector().dispatch_input_event(text, session);
}

void release_all_inputs(InputSession* session, bool allowed) { input_injector().release_all_inputs(session, allowed); }

}  // namespace kavlud::input
