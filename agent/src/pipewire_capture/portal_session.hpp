#pragma once
// The portal side of Wayland capture: the thread "kavlud-portal", which
// registers the program with the host portal registry, opens one combined
// RemoteDesktop and ScreenCast session, sets up input (EIS through
// ConnectToEIS, or the portal's Notify* calls), reports the outcome once on
// the start-up channel and then serves queued input actions until the
// capture side stops the session or drops the input channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/watch.hpp"
#include "pipewire_capture/pipewire_shared.hpp"
#include "pipewire_capture/portal_streams.hpp"
#include "pipewire_capture/unique_fd.hpp"

namespace kavlud::pipewire_capture {

// ---- Input actions ----

struct Motion {
  double x = 0;  // 0..1 of the captured display
  double y = 0;
};
struct Button {
  std::uint32_t button = 0;  // evdev code
  bool pressed = false;
};
struct Scroll {
  std::int32_t steps_x = 0;
  std::int32_t steps_y = 0;
};
struct Keycode {
  std::uint32_t code = 0;  // evdev code
  bool pressed = false;
};
struct Printable {
  std::uint32_t code = 0;
  std::uint32_t sym = 0;  // keysym
  bool pressed = false;
};
struct Keysym {
  std::uint32_t sym = 0;
  bool pressed = false;
};
struct ReleaseAll {};
using PortalInputAction = std::variant<Motion, Button, Scroll, Keycode, Printable, Keysym, ReleaseAll>;

// The debug form used in log lines: "Button { button: 272, pressed: true }".
[[nodiscard]] std::string describe_input_action(const PortalInputAction& action);

// ---- EIS, provided by the input subsystem ----

enum class EisDelivery { delivered, no_device };

// A live EIS client on the portal's socket. Each step ends its events with a
// device frame; used from the portal thread only.
class EisInput {
 public:
  virtual ~EisInput() = default;
  virtual std::expected<EisDelivery, std::string> pointer_absolute(double x, double y,
                                                                   const std::optional<std::string>& mapping_id) = 0;
  virtual std::expected<EisDelivery, std::string> button(std::uint32_t code, bool pressed) = 0;
  // 120 scroll units a step.
  virtual std::expected<EisDelivery, std::string> scroll(std::int32_t steps_x, std::int32_t steps_y) = 0;
  virtual std::expected<EisDelivery, std::string> key(std::uint32_t code, bool pressed) = 0;
  virtual std::expected<EisDelivery, std::string> type_text(std::uint32_t sym, bool pressed) = 0;
  virtual std::expected<EisDelivery, std::string> release_buttons() = 0;
  // Whether a usable device offers absolute pointing / layout-independent text.
  [[nodiscard]] virtual bool has_absolute_pointer() const = 0;
  [[nodiscard]] virtual bool has_text() const = 0;
};

struct EisStartError {
  std::string message;
  bool timed_out = false;  // no devices within the limit
};

// Starts an EIS client on the socket that ConnectToEIS gave, waiting at most
// `limit` for its devices.
class EisConnector {
 public:
  virtual ~EisConnector() = default;
  virtual std::expected<std::unique_ptr<EisInput>, EisStartError> start(UniqueFd socket,
                                                                        std::chrono::milliseconds limit) = 0;
};

// ---- The thread ----

// What the starter gets when the portal granted the session.
struct PortalGrant {
  std::vector<PortalStream> streams;
  UniqueFd pipewire_fd;
};
// The start-up message: an error text for the user, or the grant.
using PortalStartupMessage = std::variant<std::string, PortalGrant>;

struct PortalTimeouts {
  std::chrono::milliseconds connect_to_eis{3000};
  std::chrono::milliseconds eis_setup{6000};
  std::chrono::milliseconds input_poll{100};
  std::chrono::milliseconds cancel_poll{20};  // how often waits look at the cancel signal
  // How long input calls still wait for the portal once a stop is asked
  // for; then they are given up, so a portal that stopped answering cannot
  // keep the session from closing.
  std::chrono::milliseconds notify_after_stop{1000};
};

// What the portal session needs besides its channels.
struct PortalSettings {
  std::string app_id = "com.kavlud.Agent";
  RestoreTokenStore token_store = RestoreTokenStore(std::nullopt);
  std::shared_ptr<EisConnector> eis;  // none: input through Notify* only
  PortalTimeouts timeouts;
};

// The arguments moved into the portal thread.
struct PortalThreadArgs {
  Sender<PortalStartupMessage> startup;
  Receiver<PortalInputAction> input;
  std::shared_ptr<PipeWireShared> shared;
  WatchReceiver<bool> cancel;  // true: cancel the start-up
  std::uint32_t display_index = 0;
  PortalSettings settings;
};

// The body of the thread "kavlud-portal": runs the portal session until it
// ends (stop flag, input channel closed, start-up failure or cancel).
void run_pipewire_capture_runtime(PortalThreadArgs args);

// Whether `id` is a valid D-Bus application identifier; the error says why.
[[nodiscard]] std::expected<void, std::string> validate_app_id(std::string_view id);

}  // namespace kavlud::pipewire_capture
