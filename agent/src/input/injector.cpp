#include "input/injector.hpp"

#include "input/input_event.hpp"

#include "kavlud/core/result.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kavlud::input {

namespace {

namespace pw = pipewire_capture;

std::atomic<std::uint64_t>& next_session_id() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

bool is_mouse_button_event(const InputEvent& event) {
  return event.type == "mousedown" || event.type == "mouseup";
}

// The key's name: its code when present, else its key value.
std::optional<std::string> key_name(const InputEvent& event) {
  if (event.code) return event.code;
  return event.key;
}

// The character a press types, when it is typed rather than pressed: a
// printable `key` while nothing but Shift is held.
std::optional<char32_t> typed_character(const InputEvent& event, std::uint8_t modifiers) {
  if (!event.key || event.key->empty() || modifiers > kModifierShift) return std::nullopt;
  return printable_character(*event.key);
}

}  // namespace


InputSession::InputSession(std::shared_ptr<std::atomic<bool>> control)
    : control_(std::move(control)), id_(next_session_id().fetch_add(1)) {}

InputInjector::InputInjector(InputBackends backends) : backends_(std::move(backends)) {}

InputInjector::~InputInjector() = default;

CaptureArea InputInjector::capture_area() const {
  return backends_.capture_area != nullptr ? backends_.capture_area->get() : capture_area_store().get();
}

bool InputInjector::wayland() const { return backends_.is_wayland && backends_.is_wayland(); }

std::expected<X11Injection*, std::string> InputInjector::x11() {
  if (!x11_) {
    if (!backends_.open_x11) return std::unexpected(std::string("X11 input injection is not available"));
    auto opened = backends_.open_x11();
    if (!opened) return std::unexpected(std::move(opened.error()));
    x11_ = std::move(*opened);
  }
  return x11_.get();
}

bool InputInjector::send(const pw::PortalInputAction& action) {
  return backends_.portal != nullptr && backends_.portal->send(action);
}

void InputInjector::hold_key(std::uint64_t owner, std::string name, KeyInjection how) {
  for (HeldKey& held : held_keys_) {
    if (held.owner == owner && held.name == name) {
      held.how = std::move(how);  // a repeated press of a key still down
      return;
    }
  }
  held_keys_.push_back(HeldKey{owner, std::move(name), std::move(how)});
}

std::optional<InputInjector::KeyInjection> InputInjector::take_held_key(std::uint64_t owner, std::string_view name) {
  const auto it = std::find_if(held_keys_.begin(), held_keys_.end(),
                               [&](const HeldKey& held) { return held.owner == owner && held.name == name; });
  if (it == held_keys_.end()) return std::nullopt;
  KeyInjection how = std::move(it->how);
  held_keys_.erase(it);
  return how;
}

std::optional<std::expected<void, std::string>> InputInjector::release_held_key(std::uint64_t owner,
                                                                                const std::string& name) {
  std::optional<KeyInjection> how = take_held_key(owner, name);
  if (!how) return std::nullopt;
  std::expected<void, std::string> released = release_key_press(*how);
  if (!released) hold_key(owner, name, std::move(*how));
  return released;
}

void InputInjector::hold_button(std::uint64_t owner, std::uint32_t button, bool wayland) {
  for (const HeldButton& held : held_buttons_) {
    if (held.owner == owner && held.button == button && held.wayland == wayland) return;
  }
  held_buttons_.push_back(HeldButton{owner, button, wayland});
}

void InputInjector::track_button(std::uint64_t owner, std::uint32_t button, bool wayland, bool pressed) {
  if (pressed) {
    hold_button(owner, button, wayland);
  } else {
    (void)take_held_button(owner, button, wayland);
  }
}

void InputInjector::track_modifier(std::optional<std::uint8_t> bit, bool pressed) {
  if (!bit) return;
  if (pressed) {
    modifiers_ |= *bit;
  } else {
    modifiers_ &= static_cast<std::uint8_t>(~*bit);
  }
}

bool InputInjector::take_held_button(std::uint64_t owner, std::uint32_t button, bool wayland) {
  const auto it = std::find_if(held_buttons_.begin(), held_buttons_.end(), [&](const HeldButton& held) {
    return held.owner == owner && held.button == button && held.wayland == wayland;
  });
  if (it == held_buttons_.end()) return false;
  held_buttons_.erase(it);
  return true;
}

std::expected<void, std::string> InputInjector::release_key_press(const KeyInjection& how) {
  return std::visit(
      [&](const auto& press) -> std::expected<void, std::string> {
        using P = std::decay_t<decltype(press)>;
        if constexpr (std::is_same_v<P, X11Key>) {
          auto connection = x11();
          if (!connection) return std::unexpected(std::move(connection.error()));
          return (*connection)->key(press, false);
        } else if constexpr (std::is_same_v<P, TypedText>) {
          return {};  // typed as a whole: nothing stayed down
        } else {
          P release = press;
          release.pressed = false;
          if (!send(pw::PortalInputAction(release))) return std::unexpected(std::string(kPortalInputNotQueued));
          return {};
        }
      },
      how);
}

std::expected<void, std::string> InputInjector::release_button(const HeldButton& held) {
  if (held.wayland) {
    if (!send(pw::Button{held.button, false})) return std::unexpected(std::string(kPortalInputNotQueued));
    return {};
  }
  auto connection = x11();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->button(static_cast<std::uint8_t>(held.button), false);
}

std::expected<bool, std::string> InputInjector::dispatch_input_event(std::string_view text, InputSession* session,
                                                                     bool caller_allows) {
  std::lock_guard lock(lock_);
  InputSession& who = session != nullptr ? *session : no_session_;
  const bool allowed = caller_allows && who.control_allowed();
  std::expected<InputEvent, std::string> event = read_input_event(text);
  if (!allowed) {
    // Only a release passes, and only of what this session holds.
    if (!event || (event->type != "keyup" && event->type != "mouseup")) return false;
    return release_held(who, *event);
  }
  if (!event) return std::unexpected("Invalid input event: " + event.error());
  if (is_mouse_button_event(*event) && event->button && *event->button > 4) return true;
  if (!wayland()) return inject_x11(who, *event);
  if (!backends_.portal || !backends_.portal->is_available()) {
    return std::unexpected(std::string(kPortalInputUnavailable));
  }
  return inject_wayland(who, *event);
}

std::expected<bool, std::string> InputInjector::release_held(InputSession& session, const InputEvent& event) {
  if (event.type == "mouseup") {
    const std::uint8_t browser = event.button.value_or(0);
    const bool on_wayland = wayland();
    const auto button = on_wayland ? std::optional<std::uint32_t>(browser_button_to_evdev(browser))
                                   : std::optional<std::uint32_t>(browser_button_to_x11(browser));
    if (!button || !take_held_button(session.id_, *button, on_wayland)) return true;
    KAVLUD_TRY(release_button(HeldButton{session.id_, *button, on_wayland}));
    return true;
  }
  const std::optional<std::string> name = key_name(event);
  if (!name) return true;
  track_modifier(code_to_modifier_bit(*name), false);
  std::optional<std::expected<void, std::string>> released = release_held_key(session.id_, *name);
  if (!released) return true;
  KAVLUD_TRY(std::move(*released));
  return true;
}

std::expected<bool, std::string> InputInjector::inject_x11(InputSession& session, const InputEvent& event) {
  X11Injection* connection = KAVLUD_TRY(x11());
  if (event.type == "mousemove") {
    const ScreenPoint point = KAVLUD_TRY(map_to_capture_area(capture_area(), event.x, event.y));
    KAVLUD_TRY(connection->move_pointer(point));
    return true;
  }
  if (is_mouse_button_event(event)) {
    const bool pressed = event.type == "mousedown";
    const std::uint8_t x_button = *browser_button_to_x11(event.button.value_or(0));
    const ScreenPoint point = KAVLUD_TRY(map_to_capture_area(capture_area(), event.x, event.y));
    KAVLUD_TRY(connection->move_pointer(point));
    KAVLUD_TRY(connection->button(x_button, pressed));
    track_button(session.id_, x_button, false, pressed);
    return true;
  }
  if (event.type == "wheel") {
    const std::int32_t steps_x = accumulate_wheel_delta(session.wheel_.x, event.delta_x);
    const std::int32_t steps_y = accumulate_wheel_delta(session.wheel_.y, event.delta_y);
    for (std::int32_t i = 0; i < std::abs(steps_x); ++i) KAVLUD_TRY(connection->click(steps_x > 0 ? 7 : 6));
    for (std::int32_t i = 0; i < std::abs(steps_y); ++i) KAVLUD_TRY(connection->click(steps_y > 0 ? 5 : 4));
    return true;
  }
  if (event.type == "keydown" || event.type == "keyup") {
    KAVLUD_TRY(x11_key_event(session, event, event.type == "keydown"));
    return true;
  }
  if (event.type == "chord") {
    if (!event.codes || event.codes->empty()) return std::unexpected(std::string(kChordNeedsCodes));
    std::vector<X11Key> keys;
    for (const std::string& code : *event.codes) {
      if (auto key = code_to_x11_key(code)) keys.push_back(*key);
    }
    if (keys.empty()) return std::unexpected(std::string(kChordUnrecognized));
    std::size_t pressed = 0;
    std::expected<void, std::string> outcome;
    for (; pressed < keys.size(); ++pressed) {
      outcome = connection->key(keys[pressed], true);
      if (!outcome) break;
    }
    // Whatever went down comes up again, also after a failed press.
    for (std::size_t i = pressed; i-- > 0;) {
      auto released = connection->key(keys[i], false);
      if (outcome && !released) outcome = std::move(released);
    }
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return true;
  }
  return true;
}

std::expected<void, std::string> InputInjector::x11_key_event(InputSession& session, const InputEvent& event,
                                                              bool pressed) {
  const std::optional<std::string> name = key_name(event);
  if (!name) return {};
  X11Injection* connection = KAVLUD_TRY(x11());
  const std::optional<std::uint8_t> bit = code_to_modifier_bit(*name);
  track_modifier(bit, pressed);
  if (!pressed) {
    if (auto released = release_held_key(session.id_, *name)) return std::move(*released);
    // Not pressed through this session: released as the key rule names it.
    if (!bit && !is_special_key(*name) && typed_character(event, modifiers_)) return {};
    if (const auto key = code_to_x11_key(*name)) return connection->key(*key, false);
    return {};
  }
  if (!bit && !is_special_key(*name) && typed_character(event, modifiers_)) {
    KAVLUD_TRY(connection->type_text(*event.key));
    if (held_keys_.size() < kMaxHeldKeys) hold_key(session.id_, *name, TypedText{});
    return {};
  }
  const std::optional<X11Key> key = code_to_x11_key(*name);
  if (!key) return {};
  if (held_keys_.size() >= kMaxHeldKeys && !take_held_key(session.id_, *name)) return {};
  KAVLUD_TRY(connection->key(*key, true));
  hold_key(session.id_, *name, *key);
  return {};
}

std::expected<bool, std::string> InputInjector::inject_wayland(InputSession& session, const InputEvent& event) {
  const auto not_queued = [] { return std::unexpected(std::string(kPortalInputNotQueued)); };
  if (event.type == "mousemove") {
    const NormalizedPoint point = KAVLUD_TRY(clamp_normalized_point(capture_area(), event.x, event.y));
    if (!send(pw::Motion{point.x, point.y})) return not_queued();
    return true;
  }
  if (is_mouse_button_event(event)) {
    const bool pressed = event.type == "mousedown";
    const std::uint32_t code = *browser_button_to_evdev(event.button.value_or(0));
    const NormalizedPoint point = KAVLUD_TRY(clamp_normalized_point(capture_area(), event.x, event.y));
    if (!send(pw::Motion{point.x, point.y})) return not_queued();
    if (!send(pw::Button{code, pressed})) return not_queued();
    track_button(session.id_, code, true, pressed);
    return true;
  }
  if (event.type == "wheel") {
    const std::int32_t steps_x = accumulate_wheel_delta(session.wheel_.x, event.delta_x);
    const std::int32_t steps_y = accumulate_wheel_delta(session.wheel_.y, event.delta_y);
    if ((steps_x != 0 || steps_y != 0) && !send(pw::Scroll{steps_x, steps_y})) return not_queued();
    return true;
  }
  if (event.type == "keydown" || event.type == "keyup") {
    KAVLUD_TRY(wayland_key_event(session, event, event.type == "keydown"));
    return true;
  }
  if (event.type == "chord") {
    if (!event.codes || event.codes->empty()) return std::unexpected(std::string(kChordNeedsCodes));
    std::vector<std::uint32_t> keys;
    for (const std::string& code : *event.codes) {
      if (auto key = code_to_evdev(code)) keys.push_back(*key);
    }
    if (keys.empty()) return std::unexpected(std::string(kChordUnrecognized));
    std::size_t pressed = 0;
    while (pressed < keys.size() && send(pw::Keycode{keys[pressed], true})) ++pressed;
    bool all_released = true;
    for (std::size_t i = pressed; i-- > 0;) all_released = send(pw::Keycode{keys[i], false}) && all_released;
    if (pressed < keys.size() || !all_released) return not_queued();
    return true;
  }
  return true;
}

std::expected<void, std::string> InputInjector::wayland_key_event(InputSession& session, const InputEvent& event,
                                                                  bool pressed) {
  const std::optional<std::string> name = key_name(event);
  if (!name) return {};
  const std::optional<std::uint8_t> bit = code_to_modifier_bit(*name);
  track_modifier(bit, pressed);
  if (!pressed) {
    if (auto released = release_held_key(session.id_, *name)) return std::move(*released);
  }
  // The action the key rule names for this key, pressed or released.
  std::optional<KeyInjection> action;
  if (bit || is_special_key(*name)) {
    if (const auto code = code_to_evdev(*name)) action = pw::Keycode{*code, pressed};
  } else if (const auto character = typed_character(event, modifiers_)) {
    const std::uint32_t keysym = character_to_keysym(*character);
    const std::optional<std::uint16_t> code = event.code ? code_to_evdev(*event.code) : std::nullopt;
    if (code) {
      action = pw::Printable{*code, keysym, pressed};
    } else {
      action = pw::Keysym{keysym, pressed};
    }
  } else if (const auto code = code_to_evdev(*name)) {
    action = pw::Keycode{*code, pressed};
  }
  if (!action) return {};
  if (pressed && held_keys_.size() >= kMaxHeldKeys && !take_held_key(session.id_, *name)) return {};
  const bool queued = std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, X11Key> || std::is_same_v<A, TypedText>) {
          return false;
        } else {
          return send(pw::PortalInputAction(a));
        }
      },
      *action);
  if (!queued) return std::unexpected(std::string(kPortalInputNotQueued));
  if (pressed) hold_key(session.id_, *name, std::move(*action));
  return {};
}

void InputInjector::release_all_inputs(InputSession* session, bool allowed) {
  std::lock_guard lock(lock_);
  InputSession& who = session != nullptr ? *session : no_session_;
  if (who.control_) who.control_->store(allowed, std::memory_order_release);
  // Latest presses first, each the way it went down.
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) (void)release_key_press(it->how);
  held_keys_.clear();
  for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it) (void)release_button(*it);
  held_buttons_.clear();
  if (wayland()) {
    (void)send(pw::ReleaseAll{});
  } else if (x11_) {
    // A connection that never injected holds nothing down.
    for (const std::uint8_t button : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
      (void)x11_->button(button, false);
    }
    for (const std::uint32_t keysym : {std::uint32_t{XKB_KEY_Shift_L}, std::uint32_t{XKB_KEY_Control_L},
                                      std::uint32_t{XKB_KEY_Alt_L}, std::uint32_t{XKB_KEY_Super_L}}) {
      (void)x11_->key(X11Keysym{keysym}, false);
    }
  }
  modifiers_ = 0;
  who.wheel_ = {};
}

std::uint8_t InputInjector::modifier_mask() {
  std::lock_guard lock(lock_);
  return modifiers_;
}

std::size_t InputInjector::held_count() {
  std::lock_guard lock(lock_);
  return held_keys_.size() + held_buttons_.size();
}

}  // namespace kavlud::input
