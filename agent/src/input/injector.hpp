#pragma once
// The host's one entry for viewer input: every InputEvent, whichever channel
// brought it, goes through InputInjector::dispatch_input_event. It admits
// input only while the session's control flag is set, maps positions into
// the capture area, turns wheel deltas into notches, keeps the modifier
// mask, and injects on X11 (the input-synthesis connection) or queues
// portal input actions for the Wayland input task. release_all_inputs lets
// go of everything still held.
//
// Every key and button press is recorded with the session that made it and
// the way it was injected; its release goes out the same way, even when the
// modifiers changed in between. Without control a session may only release
// what it holds itself, without moving the pointer.
//
// One process-wide lock serialises all injections; any thread may call in.

#include "input/capture_area.hpp"
#include "input/key_maps.hpp"
#include "input/wheel.hpp"
#include "pipewire_capture/portal_session.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavlud::input {

struct InputEvent;

// What X11 injection needs of the input-synthesis library. Errors are the
// library's texts. Used under the injector's lock only.
class X11Injection {
 public:
  virtual ~X11Injection() = default;
  virtual std::expected<void, std::string> move_pointer(ScreenPoint point) = 0;
  // X button numbers: 1 left, 2 middle, 3 right, 4..7 wheel, 8 back, 9 forward.
  virtual std::expected<void, std::string> button(std::uint8_t x_button, bool pressed) = 0;
  virtual std::expected<void, std::string> click(std::uint8_t x_button) = 0;
  virtual std::expected<void, std::string> key(const X11Key& key, bool pressed) = 0;
  // Types `text` (UTF-8) as the characters it holds.
  virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
};

// The Wayland input task of the live portal session.
class PortalInput {
 public:
  virtual ~PortalInput() = default;
  // A live RemoteDesktop session with granted keyboard and pointer input.
  [[nodiscard]] virtual bool is_available() = 0;
  // Queues without waiting; false when not queued.
  [[nodiscard]] virtual bool send(const pipewire_capture::PortalInputAction& action) = 0;
};

struct InputBackends {
  std::function<bool()> is_wayland;  // empty: X11
  // Opens the input-synthesis connection; called on first need.
  std::function<std::expected<std::unique_ptr<X11Injection>, std::string>()> open_x11;
  std::shared_ptr<PortalInput> portal;           // null: no portal input
  CaptureAreaStore* capture_area = nullptr;      // null: the process-wide store
};

// One host session as input sees it: its control flag and its wheel
// remainders. Shared by the session's control loop and commands.
class InputSession {
 public:
  // `control` null counts as never allowed.
  explicit InputSession(std::shared_ptr<std::atomic<bool>> control);
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;

  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& control() const { return control_; }
  [[nodiscard]] bool control_allowed() const { return control_ && control_->load(std::memory_order_acquire); }

 private:
  friend class InputInjector;
  std::shared_ptr<std::atomic<bool>> control_;
  const std::uint64_t id_;
  WheelRemainders wheel_;  // guarded by the injector's lock
};

inline constexpr std::string_view kPortalInputUnavailable =
    "Remote input is not available: the desktop portal has not granted input for this session";
inline constexpr std::string_view kPortalInputNotQueued = "The input could not be handed to the desktop portal";
inline constexpr std::string_view kChordNeedsCodes = "A chord requires a codes array";
inline constexpr std::string_view kChordUnrecognized = "Could not recognize chord keys";

class InputInjector {
 public:
  explicit InputInjector(InputBackends backends);
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;
  ~InputInjector();

  // `text` is one InputEvent's JSON. True: handled (injected, or dropped as
  // harmless); false: refused because control is not allowed (also for text
  // that is not an event); or an error text ("Invalid input event: {}", "The
  // capture area is not set", a library error, portal input unavailable).
  // `session` null: the process-wide session without control.
  // `caller_allows` false refuses control whatever the flag says.
  [[nodiscard]] std::expected<bool, std::string> dispatch_input_event(std::string_view text, InputSession* session,
                                                                      bool caller_allows = true);

  // Stores `allowed` into the session's flag (when there is a session),
  // releases every key and button any session holds the way it was
  // pressed, then the buttons and modifiers that may still be down, and
  // clears the modifier mask and the session's wheel remainders. Errors are
  // ignored.
  void release_all_inputs(InputSession* session, bool allowed);

  // The modifier mask (bits of key_maps.hpp), for tests.
  [[nodiscard]] std::uint8_t modifier_mask();
  // How many key and button presses are held, for tests.
  [[nodiscard]] std::size_t held_count();

  // How a key press went out, so that its release goes the same way.
  struct TypedText {};
  using KeyInjection = std::variant<X11Key, TypedText, pipewire_capture::Keycode, pipewire_capture::Printable, pipewire_capture::Keysym>;

 private:
  struct HeldKey {
    std::uint64_t owner = 0;
    std::string name;
    KeyInjection how;
  };
  struct HeldButton {
    std::uint64_t owner = 0;
    std::uint32_t button = 0;  // X button number, or evdev code on Wayland
    bool wayland = false;
  };

  std::expected<bool, std::string> release_held(InputSession& session, const InputEvent& event);
  std::expected<bool, std::string> inject_x11(InputSession& session, const InputEvent& event);
  std::expected<bool, std::string> inject_wayland(InputSession& session, const InputEvent& event);
  std::expected<void, std::string> x11_key_event(InputSession& session, const InputEvent& event, bool pressed);
  std::expected<void, std::string> wayland_key_event(InputSession& session, const InputEvent& event, bool pressed);
  std::expected<void, std::string> release_key_press(const KeyInjection& how);
  std::expected<void, std::string> release_button(const HeldButton& held);
  std::expected<X11Injection*, std::string> x11();
  bool send(const pipewire_capture::PortalInputAction& action);
  void hold_key(std::uint64_t owner, std::string name, KeyInjection how);
  std::optional<KeyInjection> take_held_key(std::uint64_t owner, std::string_view name);
  // Releases the key `owner` holds as `name` the way it went down; none when
  // it holds no such key. A release that does not go out keeps the key held,
  // so that release_all_inputs still lets go of it.
  std::optional<std::expected<void, std::string>> release_held_key(std::uint64_t owner, const std::string& name);
  void hold_button(std::uint64_t owner, std::uint32_t button, bool wayland);
  bool take_held_button(std::uint64_t owner, std::uint32_t button, bool wayland);
  void track_button(std::uint64_t owner, std::uint32_t button, bool wayland, bool pressed);
  void track_modifier(std::optional<std::uint8_t> bit, bool pressed);
  [[nodiscard]] CaptureArea capture_area() const;
  [[nodiscard]] bool wayland() const;

  InputBackends backends_;
  std::mutex lock_;  // the input lock
  std::unique_ptr<X11Injection> x11_;
  std::uint8_t modifiers_ = 0;
  std::vector<HeldKey> held_keys_;
  std::vector<HeldButton> held_buttons_;
  InputSession no_session_{nullptr};
};

// At most this many key presses are held at once; a further press that
// would stay down is not injected.
inline constexpr std::size_t kMaxHeldKeys = 256;

// The process-wide injector: X11 through libxdo, Wayland through the
// retained portal session of Wayland capture.
[[nodiscard]] InputInjector& input_injector();

// The process-wide injector's entries.
[[nodiscard]] std::expected<bool, std::string> dispatch_input_event(std::string_view text, InputSession* session);
void release_all_inputs(InputSession* session, bool allowed);

}  // namespace kavlud::input
